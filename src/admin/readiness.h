#pragma once
// Whether the database lets this instance answer reports, as /ready and the
// metrics page tell it: the outcome of the last check (database::Probe: a
// connection of its own, outside the pool, on which the reports' statement
// is prepared), trusted for kFresh. At most one check runs at a time and at
// most one starts per kCheckEvery, whatever the rate of probes and scrapes.
//
// Lives on the first event loop with the admin routes, which alone touch
// it; built at start-up, where it starts the first check, and kept until
// serving has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.h"
#include "database/probe.h"
#include "shared/error.h"

namespace tarvelin::admin {

// The check's figures for the metrics page.
struct DbCheckFigures {
  bool up = false;  // the last check succeeded, within kFresh
  // Seconds since the last check that succeeded; before the first one, since
  // start-up, so that an alert on a large age needs no special case.
  double last_success_age_seconds = 0;
  // Without a replica lag bound, nullopt; with one, the lag in seconds that
  // the last check read, or -1 when it read none (replication stopped, not
  // a replica, the check failed, or none ended yet).
  std::optional<double> replica_lag_seconds;
};

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  // A check that succeeded counts for this long.
  static constexpr auto kFresh = std::chrono::seconds(5);
  // A new check starts at most this often.
  static constexpr auto kCheckEvery = std::chrono::seconds(1);
  // A probe that would answer "not ready" waits this long for a check
  // under way.
  static constexpr auto kProbeWait = std::chrono::seconds(1);

  // `max_replica_lag`, when given, holds the server to a replica lag bound
  // as well (database::Probe).
  Readiness(boost::asio::any_io_executor loop, database::Pool& pool, std::string check_sql,
            std::optional<std::chrono::milliseconds> max_replica_lag);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Ok when the last check succeeded within kFresh; otherwise why not.
  // Starts a check when one is due.
  boost::asio::awaitable<Status> Ready();

  // The figures as they stand; starts a check when one is due, without
  // waiting for it.
  DbCheckFigures Figures();

 private:
  void StartIfDue();
  boost::asio::awaitable<void> Run();
  bool Fresh(Clock::time_point now) const;
  Status Current(Clock::time_point now) const;

  boost::asio::any_io_executor loop_;
  database::Probe probe_;
  const Clock::time_point born_ = Clock::now();
  Clock::time_point last_start_{};
  Clock::time_point last_ok_{};             // the end of the last check that succeeded
  Status last_ = Error("not checked yet");  // the last check's outcome
  const bool watch_lag_;
  std::optional<int64_t> replica_lag_;  // what the last check read
  bool running_ = false;
  boost::asio::steady_timer done_;  // probes wait on it, bounded
};

}  // namespace tarvelin::admin
