/*
 * Answers liveness, readiness and metrics requests as plain text. The constructor registers one
 * coroutine handler per path, and each fills the response it is given. Readiness combines the
 * serving state with a database check; metrics reads its figures anew on each request.
 */
#include "admin/admin_routes.h"

#include "admin/metrics_page.h"
#include "shared/log.h"

namespace tarvelin::admin {

namespace asio = boost::asio;

namespace {

void Text(front::Response& res, unsigned status, std::string body) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace

AdminRoutes::AdminRoutes(asio::any_io_executor loop, database::Pool& pool,
                         const front::HttpMetrics& http, const front::ServingState& serving,
                         std::string check_sql,
                         std::optional<std::chrono::milliseconds> max_replica_lag)
    : pool_(pool),
      http_(http),
      serving_(serving),
      readiness_(loop, pool, std::move(check_sql), max_replica_lag) {
  // Consults neither the database nor the serving state, so a drain or a failed database check
  // does not change this answer.
  router_.Handle("/live", [](front::Request&, front::Response& res) -> asio::awaitable<void> {
    Text(res, 200, "live\n");
    co_return;
  });
  // The handler captures this, so the object must stay in place while the router can call it.
  router_.Handle("/ready",
                 [this](front::Request& req, front::Response& res) { return Ready(req, res); });
  router_.Handle("/metrics",
                 [this](front::Request& req, front::Response& res) { return Metrics(req, res); });
}

asio::awaitable<void> AdminRoutes::Ready(front::Request&, front::Response& res) {
  // Tested first, so a draining server answers 503 without waiting for the database check.
  if (serving_.draining()) {
    Text(res, 503, "not ready: shutting down\n");
    co_return;
  }
  const Status db = co_await readiness_.Ready();
  if (db.ok()) {
    Text(res, 200, "ready\n");
  } else {
    Text(res, 503, "not ready: database: " + db.error().text() + "\n");
  }
}

asio::awaitable<void> AdminRoutes::Metrics(front::Request&, front::Response& res) {
  res.status = 200;
  res.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.body.clear();
  // Initialized by position: the order must match the fields of PageFigures.
  PageFigures figures{
      http_.Figures(),      serving_.open_connections(), pool_.Figures(), readiness_.Figures(),
      ReadProcessFigures(), log::LinesDropped(),         build_};
  WriteMetricsPage(figures, res.body);
  co_return;
}

}  // namespace tarvelin::admin
