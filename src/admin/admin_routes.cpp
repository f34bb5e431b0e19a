#include "admin/admin_routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/metrics_page.h"
#include "shared/log.h"

namespace tarvelin::admin {

namespace asio = boost::asio;

namespace {

// The database counts as up for this long after a ping it answered.
constexpr auto kFresh = std::chrono::seconds(5);
// A new ping starts at most this often.
constexpr auto kPingEvery = std::chrono::seconds(1);
// A probe that finds the cache stale waits this long for a ping's answer.
constexpr auto kProbeWait = std::chrono::seconds(1);

void Text(front::Response& res, unsigned status, std::string body) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace

AdminRoutes::AdminRoutes(asio::any_io_executor loop, database::Pool& pool,
                         const front::HttpMetrics& http, const front::ServingState& serving)
    : loop_(loop), pool_(pool), http_(http), serving_(serving), ping_done_(loop) {
  router_.Handle("/live", [](front::Request&, front::Response& res) -> asio::awaitable<void> {
    Text(res, 200, "live\n");
    co_return;
  });
  router_.Handle("/ready",
                 [this](front::Request& req, front::Response& res) { return Ready(req, res); });
  router_.Handle("/metrics",
                 [this](front::Request& req, front::Response& res) { return Metrics(req, res); });
}

asio::awaitable<void> AdminRoutes::Ping() {
  pinging_ = true;
  last_start_ = Clock::now();
  ping_done_.expires_at(last_start_ + kProbeWait);
  const Status s = co_await pool_.Ping(loop_);
  if (s) {
    last_ok_ = Clock::now();
  } else {
    last_error_ = s.error().text();
  }
  pinging_ = false;
  ping_done_.cancel();
}

asio::awaitable<void> AdminRoutes::Ready(front::Request&, front::Response& res) {
  if (serving_.draining()) {
    Text(res, 503, "not ready: shutting down\n");
    co_return;
  }
  auto fresh = [this] {
    return last_ok_ != Clock::time_point() && Clock::now() - last_ok_ < kFresh;
  };
  if (!fresh()) {
    if (!pinging_ && Clock::now() - last_start_ >= kPingEvery) {
      asio::co_spawn(loop_, Ping(), asio::detached);
    }
    if (pinging_) co_await ping_done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (fresh()) {
    Text(res, 200, "ready\n");
  } else if (pinging_) {
    Text(res, 503, "not ready: the database has not answered a ping yet\n");
  } else {
    Text(res, 503, "not ready: database: " + last_error_ + "\n");
  }
}

asio::awaitable<void> AdminRoutes::Metrics(front::Request&, front::Response& res) {
  res.status = 200;
  res.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.body.clear();
  PageFigures figures{http_.Figures(),      serving_.open_connections(), pool_.Figures(),
                      ReadProcessFigures(), log::LinesDropped(),         build_};
  WriteMetricsPage(figures, res.body);
  co_return;
}

}  // namespace tarvelin::admin
