#pragma once
// What a replica says of its replication (SHOW SLAVE STATUS, its default
// connection), read on a connection of the caller's, and how the lag bound
// DB_MAX_REPLICA_LAG words what it finds: the readiness check (Probe) holds
// a replica to the bound, and start-up proves the login may read the status.
// With connect_error.h, the only place below main that names settings.
// ReadReplicaStatus runs on the caller's event loop; JudgeReplicaLag is a
// pure function, safe from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.h"
#include "database/pool.h"
#include "shared/error.h"

namespace tarvelin::database {

struct ReplicaStatus {
  bool replica = false;                   // a row came back: the server follows a primary
  std::string io_running;                 // Slave_IO_Running: "Yes", "No" or "Connecting"
  std::string sql_running;                // Slave_SQL_Running: "Yes" or "No"
  std::optional<int64_t> seconds_behind;  // Seconds_Behind_Master; nullopt for NULL
  std::string last_io_error;
  std::string last_sql_error;

  // The lag in seconds while both threads run and the server knows it.
  std::optional<int64_t> Lag() const;
};

// Reads the status on `conn` within `timeout`. A refusal by the server (a
// login without REPLICA MONITOR) fails as kDatabase with a text that names
// the setting, the login `user` and the privilege to grant; a connection
// that broke fails with what broke it.
boost::asio::awaitable<Result<ReplicaStatus>> ReadReplicaStatus(boost::asio::any_io_executor loop,
                                                                Connection& conn,
                                                                std::string_view user,
                                                                Clock::duration timeout);

// The same on a connection of its own, opened with the login of `pool` and
// closed after: start-up's proof that the login may read the status.
boost::asio::awaitable<Result<ReplicaStatus>> ReadReplicaStatus(boost::asio::any_io_executor loop,
                                                                Pool& pool,
                                                                Clock::duration timeout);

// Ok when both replication threads run and the lag is at most `max_lag`;
// otherwise why not, as /ready says it: the lag and the bound, the thread
// that stopped with the replica's own error, or a server that is no replica.
Status JudgeReplicaLag(const ReplicaStatus& status, std::chrono::milliseconds max_lag);

}  // namespace tarvelin::database
