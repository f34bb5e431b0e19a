#pragma once
// The admin listener's routes, for orchestrators and scrapers:
//   /live     200 while the process runs its event loop
//   /ready    200 when this instance can answer reports: the database's
//             last check (Readiness) succeeded within the last 5 s, the
//             replica within its lag bound if one is set; 503 with a short
//             reason otherwise and while the server drains
//   /metrics  the Prometheus text format (0.0.4): the public port's
//             requests, the pool, the database check, the process
// Admin requests are not logged.
//
// Lives on the first event loop, where the admin listener runs; built once
// at start-up and kept until the end of serving. `serving` is the public
// port's state (whether it drains, its connections); `check_sql` is the
// statement whose prepare proves that reports can read their table;
// `max_replica_lag`, when given, the replica lag bound.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "admin/metrics_page.h"
#include "admin/readiness.h"
#include "database/pool.h"
#include "front/handler.h"
#include "front/http_metrics.h"
#include "front/router.h"
#include "front/serving_state.h"

namespace tarvelin::admin {

class AdminRoutes {
 public:
  AdminRoutes(boost::asio::any_io_executor loop, database::Pool& pool,
              const front::HttpMetrics& http, const front::ServingState& serving,
              std::string check_sql, std::optional<std::chrono::milliseconds> max_replica_lag);

  front::Handler AsHandler() const { return router_.AsHandler(); }
  // The build that /metrics shows; start-up hands it in before serving.
  void ShowBuild(BuildFigures build) { build_ = build; }

 private:
  boost::asio::awaitable<void> Ready(front::Request& req, front::Response& res);
  boost::asio::awaitable<void> Metrics(front::Request& req, front::Response& res);

  database::Pool& pool_;
  const front::HttpMetrics& http_;
  const front::ServingState& serving_;
  Readiness readiness_;
  front::Router router_;
  BuildFigures build_;
};

}  // namespace tarvelin::admin
