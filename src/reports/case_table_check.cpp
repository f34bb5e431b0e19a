/*
 * Proves that service_cases can be read by running the list's page statement once with a condition
 * that no row meets. CheckCaseTable drives the loop through RunToEnd, which runs ReadNoCases on a
 * strand. There a timer and the query share one Context, and whichever ends first settles the
 * other: the timer cancels the query, or the query's end cancels the timer.
 */
#include "reports/case_table_check.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "database/pool.h"
#include "reports/case_rows.h"
#include "reports/case_sql.h"
#include "shared/run_to_end.h"

namespace tarvelin::reports {

namespace {

// A filter that sets every condition the reports may make.
CaseReportFilter EveryCondition() {
  // The texts must not be blank, because BuildWhere leaves out the clause of an empty value.
  CaseReportFilter f;
  f.partner_company_id = 1;
  f.keyword = "x";
  f.status = "x";
  f.case_service_code = "x";
  f.date_from = "2000-01-01";
  f.date_to = "2000-01-01";
  return f;
}

boost::asio::awaitable<Status> ReadNoCases(database::Pool& pool,
                                           boost::asio::any_io_executor strand,
                                           std::chrono::milliseconds limit) {
  // The keyword's ORs stand in parentheses, so the AND added next rules out every row.
  WherePart where = BuildWhere(EveryCondition(), SqlForm::kLiteral);
  where.condition.append(" AND 1 = 0");
  std::vector<database::Arg> args = std::move(where.args);
  // Values bind by position: ten from the condition (partner, five for the keyword, four more),
  // then these two for the page's tail.
  args.emplace_back(int64_t{1});  // LIMIT
  args.emplace_back(int64_t{0});  // OFFSET
  // Shared with the timer's handler, which may already be queued when the
  // statement ends.
  auto ctx = std::make_shared<Context>(strand);
  boost::asio::steady_timer bound(strand, limit);
  // Cancelling the timer also calls this handler, with an error set, and must not count as a
  // deadline.
  bound.async_wait([ctx](boost::system::error_code ec) {
    if (!ec) ctx->Cancel(Context::Reason::kDeadline);
  });
  std::vector<CaseReportRow> rows;
  TextArena texts;
  PageReader reader(rows, texts, nullptr);
  const Status read =
      co_await pool.Query(*ctx, PageSql(where.condition, SqlForm::kLiteral), args, reader);
  bound.cancel();
  co_return read;
}

}  // namespace

Status CheckCaseTable(boost::asio::io_context& ioc, database::Pool& pool,
                      std::chrono::milliseconds limit) {
  std::optional<Status> read =
      RunToEnd<Status>(ioc, [&pool, limit](boost::asio::any_io_executor strand) {
        return ReadNoCases(pool, std::move(strand), limit);
      });
  // An empty optional means that the run yielded no Status at all, unlike a Status that carries
  // the query's error.
  if (!read) return Error("read service_cases: the check failed unexpectedly");
  if (!read->ok()) return read->error().Wrap("read service_cases: ");
  return Status();
}

}  // namespace tarvelin::reports
