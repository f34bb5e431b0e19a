#pragma once
// The admin listener's routes, for orchestrators and scrapers:
//   /live     200 while the process runs its event loop
//   /ready    200 when the database answered a ping within the last 5 s,
//             503 with a short reason otherwise and while the server drains
//   /metrics  the Prometheus text format (0.0.4): the public port's
//             requests, the pool, the process
// Pings are cached: at most one runs at a time and at most one starts per
// second, whatever the probe rate. Admin requests are not logged.
//
// Lives on the first event loop, where the admin listener runs; built once
// at start-up and kept until the end of serving. `serving` is the public
// port's state (whether it drains, its connections).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "admin/metrics_page.h"
#include "database/pool.h"
#include "front/handler.h"
#include "front/http_metrics.h"
#include "front/router.h"
#include "front/serving_state.h"

namespace tarvelin::admin {

class AdminRoutes {
 public:
  AdminRoutes(boost::asio::any_io_executor loop, database::Pool& pool,
              const front::HttpMetrics& http, const front::ServingState& serving);

  front::Handler AsHandler() const { return router_.AsHandler(); }
  // The build that /metrics shows; start-up hands it in before serving.
  void ShowBuild(BuildFigures build) { build_ = build; }

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> Ready(front::Request& req, front::Response& res);
  boost::asio::awaitable<void> Metrics(front::Request& req, front::Response& res);
  boost::asio::awaitable<void> Ping();

  boost::asio::any_io_executor loop_;
  database::Pool& pool_;
  const front::HttpMetrics& http_;
  const front::ServingState& serving_;
  front::Router router_;
  BuildFigures build_;

  // The cached ping, touched on the first loop only.
  Clock::time_point last_ok_{};
  Clock::time_point last_start_{};
  std::string last_error_ = "no ping yet";
  bool pinging_ = false;
  boost::asio::steady_timer ping_done_;  // probes wait on it, bounded
};

}  // namespace tarvelin::admin
