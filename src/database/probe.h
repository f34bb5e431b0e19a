#pragma once
// The readiness check's database side: a connection of its own beside the
// pool, outside its slots and its queue, so that reports filling the pool
// never hold a check up and a check never takes a report's connection. Each
// check prepares, and never runs, a statement that names what the reports
// read. The connection is opened anew at most every kReopenEvery and reused
// in between: a login that new connections can no longer make (a rotated
// password, a dropped user) shows within seconds, at the cost of one login
// every few seconds. Its failed openings count with the pool's. With a
// replica lag bound, a check also reads the replica status on it and holds
// the replica to the bound (replica_status.h).
//
// Owned by admin's Readiness and used on its event loop, one Check at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.h"
#include "database/pool.h"
#include "shared/error.h"

namespace tarvelin::database {

class Probe {
 public:
  // A new connection at most this often, the first one aside.
  static constexpr auto kReopenEvery = std::chrono::seconds(3);
  // Bounds each statement of a check; opening is bounded by the pool's
  // connect timeout, as for a report.
  static constexpr auto kStatementTime = std::chrono::seconds(2);

  // Checks `sql` on the server and with the login of `pool`, whose failure
  // counts it adds to, and the replica's lag against `max_replica_lag` when
  // one is given. `loop` is the event loop the checks run on.
  Probe(boost::asio::any_io_executor loop, Pool& pool, std::string sql,
        std::optional<std::chrono::milliseconds> max_replica_lag = std::nullopt);

  // Whether a report could run now: a connection could be opened (when one
  // is due), `sql` prepared on it, and the replica within its lag bound. A
  // failure says why, in the server's, connect_error.h's or
  // replica_status.h's words. While no new connection may be opened yet, a
  // check without one fails with the error that left it without.
  boost::asio::awaitable<Status> Check();

  // Once a check has ended, the replica lag in seconds it read; nullopt
  // when it read none (no bound, the check failed first, replication not
  // running).
  std::optional<int64_t> replica_lag_seconds() const { return replica_lag_; }

 private:
  // The replica status read on conn_ and held to the bound.
  boost::asio::awaitable<Status> CheckReplica();

  // Replaces the connection with a new one, set up for checks.
  boost::asio::awaitable<Status> Reopen();

  boost::asio::any_io_executor loop_;
  Pool& pool_;
  const std::string sql_;
  const std::optional<std::chrono::milliseconds> max_replica_lag_;
  std::optional<int64_t> replica_lag_;
  std::unique_ptr<Connection> conn_;
  Clock::time_point next_open_{};  // no new connection before then
  Error lost_{""};                 // why conn_ is empty, once it was opened
};

}  // namespace tarvelin::database
