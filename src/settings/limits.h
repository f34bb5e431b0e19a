#pragma once
// Operating limits: the public port's address, the HTTP server's time
// limits, connection cap, memory budget and event-loop threads, the database
// pool's connect time limit and waiter cap, the statement forms, the schema
// check, the replica lag bound, the shutdown grace, the admin listener and the log's format. Every
// one has a default and may be set from the environment (or the settings
// file, which Load has applied by then), so an operator can tune them and
// tests can shorten them. The README's settings table names each variable,
// its default and its meaning. Read by start-up.
//
// Durations are whole numbers with the unit ms, s or m ("500ms", "30s").

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/limit_defaults.h"
#include "shared/log.h"

namespace tarvelin::settings {

// Half the machine's cores, at least one: a busier loop gathers more events
// per wake-up and leaves the other cores to the database and the network
// (docs/benchmark.md, "One event loop for every two cores").
size_t DefaultEventLoops();

// A sixteenth of the machine's memory, at least 64 and at most 256 MiB: room
// for hundreds of the largest requests, and a small share of any machine.
size_t DefaultMemoryBudgetMib();

// The defaults that the HTTP front or the pool hold too come from
// shared/limit_defaults.h; the others are written here.
struct Limits {
  // APP_HOST: an IP address without brackets, the public port's alone; empty:
  // every interface of both families.
  std::string app_host;
  std::chrono::milliseconds read_header{limit_defaults::kHttpReadHeaderTimeout};
  std::chrono::milliseconds read_request{limit_defaults::kHttpReadTimeout};
  std::chrono::milliseconds write_response{limit_defaults::kHttpWriteTimeout};
  std::chrono::milliseconds idle{limit_defaults::kHttpIdleTimeout};
  size_t max_connections = limit_defaults::kHttpMaxConnections;
  size_t memory_budget_mib = DefaultMemoryBudgetMib();
  size_t event_loops = DefaultEventLoops();
  std::chrono::milliseconds db_connect_timeout{limit_defaults::kDbConnectTimeout};
  size_t db_max_waiters = limit_defaults::kDbMaxWaiters;
  bool literal_sql = false;
  std::chrono::milliseconds db_schema_check_interval{std::chrono::minutes(1)};
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
  std::string admin_addr;  // empty: no admin listener
  log::Format log_format = log::Format::kText;
  // DB_MAX_REPLICA_LAG: the most a replica may lag before /ready turns 503;
  // nullopt: replication is not looked at.
  std::optional<std::chrono::milliseconds> db_max_replica_lag;
};

// Reads the limits from the environment; an unset or blank variable keeps
// the default. Fails with "NAME: ..." naming the first invalid one.
Result<Limits> LoadLimits();

// Reads LOG_FORMAT alone ("text", the default, or "json"), as LoadLimits
// does: for the line of a start-up that failed before the limits were read
// or on another of them.
Result<log::Format> LoadLogFormat();

// Reads "<digits>ms", "<digits>s" or "<digits>m" (at least 1ms, at most a
// day); nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseDurationSetting(std::string_view text);

}  // namespace tarvelin::settings
