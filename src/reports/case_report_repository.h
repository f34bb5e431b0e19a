#pragma once
// The only code that talks SQL: turns a normalised CaseReportFilter into
// prepared statements on service_cases and reads the results. Read-only.
// Shared by all requests after start-up; it holds the pool, the watch that
// says how to word the statements, and which counts were big.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/arg.h"
#include "database/db_status.h"
#include "reports/big_counts.h"
#include "reports/case_report.h"
#include "reports/schema_watch.h"
#include "reports/table_shape.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin {

namespace database {
class Pool;
}

// A condition over service_cases and its bound values, one per placeholder,
// in placeholder order.
struct WherePart {
  std::string condition;
  std::vector<database::Arg> args;
};

// `keyword_storage`, when it is the filter's own keyword string, is taken to
// build the LIKE pattern in, which spares a copy of a long keyword; the
// filter's keyword is then left empty.
WherePart BuildWhere(const CaseReportFilter& f, SqlForm form,
                     std::string* keyword_storage = nullptr);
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

// " FORCE INDEX (`a`, `b`)" for the named indexes, each name quoted; empty
// for none.
std::string IndexHint(const std::vector<std::string>& indexes);

class CaseReportRepository {
 public:
  // Where a count inside the page, one round trip less, stops paying for
  // the server's dearer rows: measured on the benchmark's data, a round
  // trip costs about as much as counting 3,000 rows that way.
  static constexpr int64_t kCountApartFrom = 3000;

  // Words each request's statements by the plan that `watch` has in force
  // then. With kIndexed and a count hint, the list's count names the
  // partner-leading indexes in FORCE INDEX and stays prepared, inside the
  // page statement or on its own: without the hint, MariaDB has been seen
  // to re-run a kept count over a big partner as a full table scan. Without
  // a hint, the count is a statement of its own, prepared afresh each time.
  // A list whose same count (same partner and filter) last came to
  // `count_apart_from` cases or more gets its count on its own too.
  //
  // A statement that meets a moved schema tells the watch; a list whose
  // hint was refused runs again at once without it, so an index renamed,
  // dropped or IGNORED costs one slower request, not an error.
  CaseReportRepository(database::Pool* pool, SchemaWatch* watch,
                       int64_t count_apart_from = kCountApartFrom);
  virtual ~CaseReportRepository() = default;

  // The filter comes by value: its keyword becomes the LIKE pattern in its
  // own storage, so a waiting request holds a long keyword once, not twice.
  virtual boost::asio::awaitable<Result<CaseListResult>> FindCases(Context& ctx,
                                                                   CaseReportFilter f);
  virtual boost::asio::awaitable<Result<CaseSummary>> GetSummary(Context& ctx, CaseReportFilter f);

 private:
  // One list of `w` by `plan`: its rows and total into `out`. `f` gives
  // the paging, `count_key` names the count.
  boost::asio::awaitable<database::DbStatus> ListBy(Context& ctx, const CaseReportFilter& f,
                                                    uint64_t count_key, const WherePart& w,
                                                    const StatementPlan& plan, CaseListResult& out);

  database::Pool* const db_;
  SchemaWatch* const watch_;
  const int64_t count_apart_from_;
  BigCounts big_counts_;
};

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool,
                                                              SchemaWatch* watch);

}  // namespace tarvelin
