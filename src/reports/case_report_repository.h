#pragma once
// The only code that talks SQL: turns a normalised CaseReportFilter into
// prepared statements on service_cases and reads the results. Read-only.
// Shared by all requests after start-up; it holds nothing but the pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/arg.h"
#include "reports/case_report.h"
#include "reports/partner_sizes.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin {

namespace database {
class Pool;
}

// Which statement texts the repository sends; both give the same answers.
//   kLiteral  the statements as the reports were first written: the page is
//             ordered by its formatted time, dates compare through
//             DATE(reported_at), the summary runs three counts.
//   kIndexed  forms the partner/report-time index can serve: the page is
//             ordered by the column, real calendar dates become a range on
//             the column, the summary is one statement with conditional
//             counts. Exact only while reported_at is a DATETIME without
//             fractional seconds (see ProbeSqlForm).
enum class SqlForm { kLiteral, kIndexed };

// A condition over service_cases and its bound values, one per placeholder,
// in placeholder order.
struct WherePart {
  std::string condition;
  std::vector<database::Arg> args;
};

WherePart BuildWhere(const CaseReportFilter& f, SqlForm form);
std::vector<database::Arg> CloneArgs(const std::vector<database::Arg>& args);

// True for a real Gregorian date "YYYY-MM-DD" from 1000-01-01 to 9998-12-31,
// so that the day after it is one too.
bool IsCalendarDate(std::string_view ymd);

// The statement texts, exposed for tests. The indexed summary binds
// "completed" and "canceled" before the condition's values. `index_hint` is
// empty or an IndexHint.
std::string CountSql(const std::string& condition, std::string_view index_hint = {});
// `ids_first` (kIndexed only, and only where case_id is unique): the page's
// ids come first from the index alone, then only their rows are read, which
// spares an OFFSET of thousands as many row reads. `total_sql` (kIndexed
// only): when not empty, the condition's CountSql, whose answer every row
// then carries as a tenth column "total"; the count's values are bound
// before the page's.
std::string PageSql(const std::string& condition, SqlForm form, bool ids_first = false,
                    std::string_view total_sql = {});
std::string SummarySql(const std::string& condition);

// Chooses kIndexed when the server reports service_cases.reported_at of the
// connected database as a DATETIME without fractional seconds, and kLiteral
// for any other type or when the question fails. For start-up: nothing can
// cancel it but the pool's connect time limit.
boost::asio::awaitable<SqlForm> ProbeSqlForm(database::Pool& pool,
                                             boost::asio::any_io_executor strand);

// What the indexes of service_cases allow the kIndexed statements.
struct TableIndexes {
  // The indexes whose first column is partner_company_id, by name.
  std::vector<std::string> partner_leading;
  // True when a unique index is case_id alone, NOT NULL (the primary key
  // of sql/schema.sql), so that a page may pick its ids before its rows.
  bool case_id_unique = false;
};

// Reads TableIndexes from information_schema.STATISTICS; nothing when the
// question fails. For start-up, like ProbeSqlForm.
boost::asio::awaitable<TableIndexes> ProbeIndexes(database::Pool& pool,
                                                  boost::asio::any_io_executor strand);

// " FORCE INDEX (`a`, `b`)" for the named indexes, each name quoted; empty
// for none.
std::string IndexHint(const std::vector<std::string>& indexes);

class CaseReportRepository {
 public:
  // Where a count inside the page, one round trip less, stops paying for
  // the server's dearer rows: measured on the benchmark's data, a round
  // trip costs about as much as counting 3,000 rows that way.
  static constexpr int64_t kCountApartFrom = 3000;

  // `indexes` (ProbeIndexes) matter for kIndexed only. The list's count
  // names the partner-leading ones in FORCE INDEX and stays prepared, inside
  // the page statement or on its own: without the hint, MariaDB has been
  // seen to re-run a kept count over a big partner as a full table scan.
  // With none of them, the count is a statement of its own, prepared afresh
  // each time. A partner whose last list counted `count_apart_from` cases
  // or more gets its count on its own too. A unique case_id lets a page
  // deep into a partner's cases pick its ids first.
  CaseReportRepository(database::Pool* pool, SqlForm form, const TableIndexes& indexes = {},
                       int64_t count_apart_from = kCountApartFrom);
  virtual ~CaseReportRepository() = default;

  virtual boost::asio::awaitable<Result<CaseListResult>> FindCases(
      Context& ctx, const CaseReportFilter& f);
  virtual boost::asio::awaitable<Result<CaseSummary>> GetSummary(
      Context& ctx, const CaseReportFilter& f);

 private:
  database::Pool* const db_;
  const SqlForm form_;
  const std::string count_hint_;  // empty: the count is not kept prepared
  const bool ids_first_;
  const int64_t count_apart_from_;
  PartnerSizes sizes_;
};

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool,
                                                              SqlForm form,
                                                              const TableIndexes& indexes);

}  // namespace tarvelin
