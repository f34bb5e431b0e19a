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

#include "reports/big_counts.h"
#include "reports/case_report.h"
#include "reports/case_sql.h"
#include "reports/schema_watch.h"
#include "reports/table_shape.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin::database {
class Pool;
}  // namespace tarvelin::database

namespace tarvelin::reports {

class CaseReportRepository {
 public:
  // A count of this many cases or more gets a statement of its own: past
  // it, the round trip that counting inside the page saves costs less than
  // the page's dearer rows (docs/benchmark.md, "Where the count goes").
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

  // Virtual as a seam for tests of the service above, which answer in its
  // place. The filter comes by value: its keyword becomes the LIKE pattern
  // in its own storage, so a waiting request holds a long keyword once, not
  // twice.
  virtual boost::asio::awaitable<Result<CaseListResult>> FindCases(Context& ctx,
                                                                   CaseReportFilter f);
  virtual boost::asio::awaitable<Result<CaseSummary>> GetSummary(Context& ctx, CaseReportFilter f);

 private:
  // One list of `w` by `plan`: its rows and total into `out`. `f` gives
  // the paging, `count_key` names the count.
  boost::asio::awaitable<Status> ListBy(Context& ctx, const CaseReportFilter& f, uint64_t count_key,
                                        const WherePart& w, const StatementPlan& plan,
                                        CaseListResult& out);
  // Whether the page statement carries the count (true) or the count is a
  // statement of its own.
  bool CountInPage(const StatementPlan& plan, uint64_t count_key, const WherePart& w) const;
  // The count as a statement of its own, into out.total.
  boost::asio::awaitable<Status> CountApart(Context& ctx, const std::string& count_sql,
                                            const WherePart& w, const StatementPlan& plan,
                                            CaseListResult& out);
  // The page's rows into `out`; with `total_sql`, the total too, when any
  // row comes back.
  boost::asio::awaitable<Status> RunPage(Context& ctx, const CaseReportFilter& f,
                                         const WherePart& w, const StatementPlan& plan,
                                         std::string_view total_sql, CaseListResult& out);

  database::Pool* const db_;
  SchemaWatch* const watch_;
  const int64_t count_apart_from_;
  BigCounts big_counts_;
};

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool,
                                                              SchemaWatch* watch);

}  // namespace tarvelin::reports
