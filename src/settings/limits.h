#pragma once
// Operating limits: the HTTP server's time limits, connection cap and
// event-loop threads, the database pool's connect time limit and waiter
// cap, and the switch back to the statements as first written. Every one
// has a default and may be set from the environment (or the settings file,
// which Load has applied by then), so an operator can tune them and tests
// can shorten them.
//
//   HTTP_READ_HEADER_TIMEOUT  10s    time to receive a request's header
//   HTTP_READ_TIMEOUT         15s    time to receive a whole request
//   HTTP_WRITE_TIMEOUT        30s    from the end of the header until the
//                                    answer is written; a request still
//                                    running then has its database work
//                                    cancelled
//   HTTP_IDLE_TIMEOUT         60s    a kept-alive connection's wait
//   HTTP_MAX_CONNECTIONS      16384  client connections open at once
//   HTTP_MEMORY_BUDGET_MIB    *      MiB that unfinished request heads and
//                                    unanswered requests may hold together
//                                    (*: a sixteenth of the memory, 64 to 256)
//   APP_EVENT_LOOPS           *      event-loop threads, 1 to 256
//                                    (*: half the cores, at least one)
//   DB_CONNECT_TIMEOUT        10s    opening one database connection
//   DB_MAX_WAITERS            1000   requests queued for a database connection
//   DB_LITERAL_SQL            false  true: never send the index-friendly
//                                    statement forms
//   DB_SCHEMA_CHECK_INTERVAL  1m     how often the type and indexes of
//                                    service_cases are asked again
//   SHUTDOWN_TIMEOUT          10s    after SIGTERM or SIGINT, how long
//                                    requests in progress may finish
//   ADMIN_ADDR                unset  host:port of the admin listener
//                                    (/live, /ready, /metrics); unset: none
//
// Durations are whole numbers with the unit ms, s or m ("500ms", "30s").

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/limit_defaults.h"

namespace tarvelin {

// Half the machine's cores, at least one. Measured on two cores with the
// database on the same machine: one loop answered a small list with a
// quarter less CPU per request than two, and with half the p99, because a
// busier loop gathers more events per wake-up and leaves the other core to
// the database and the network. /health was faster too.
size_t DefaultEventLoops();

// A sixteenth of the machine's memory, at least 64 and at most 256 MiB: room
// for hundreds of the largest requests, and a small share of any machine.
size_t DefaultMemoryBudgetMib();

// The defaults that the HTTP front or the pool hold too come from
// shared/limit_defaults.h; the others are written here.
struct Limits {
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
};

// Reads the limits from the environment; an unset or blank variable keeps
// the default. Fails with "NAME: ..." naming the first invalid one.
Result<Limits> LoadLimits();

// Reads "<digits>ms", "<digits>s" or "<digits>m" (at least 1ms, at most a
// day); nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseDurationSetting(std::string_view text);

}  // namespace tarvelin
