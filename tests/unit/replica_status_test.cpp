// The replica lag bound held to what a replica's status says: every way
// replication can stand, and the words /ready gives each.

#include "database/replica_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvelin::database {
namespace {

using std::chrono::milliseconds;

// A replica with both threads running, the starting point for most rows. Passing nullopt stands
// for a NULL Seconds_Behind_Master, which must be judged as unknown and not as zero lag.
ReplicaStatus Running(std::optional<int64_t> seconds_behind) {
  ReplicaStatus s;
  s.replica = true;
  s.io_running = "Yes";
  s.sql_running = "Yes";
  s.seconds_behind = seconds_behind;
  return s;
}

// Works on its own copy of the status and leaves seconds_behind alone. With(Running(0), "Yes",
// "No") is therefore a stopped replica that still reports a lag of 0.
ReplicaStatus With(ReplicaStatus s, std::string io, std::string sql, std::string io_error = "",
                   std::string sql_error = "") {
  s.io_running = std::move(io);
  s.sql_running = std::move(sql);
  s.last_io_error = std::move(io_error);
  s.last_sql_error = std::move(sql_error);
  return s;
}

TEST(ReplicaStatusTest, JudgedAgainstTheBound) {
  struct Case {
    const char* name;
    ReplicaStatus status;
    milliseconds bound;
    std::string why;  // empty: within the bound
    std::optional<int64_t> lag;
  };
  // The parenthesis stays open so that a row can close it at once or put the server's error text
  // in first.
  const std::string sql_thread = "the SQL thread is not running (Slave_SQL_Running: No";
  const std::string sql_stopped = "replication stopped: " + sql_thread;
  // Lag comes in whole seconds and the bound in milliseconds, and equality passes: 5s meets
  // 5000ms, while 2s is 2000ms and exceeds 1500ms. The messages print the bound in a short unit
  // where it divides evenly, so 120000ms reads 2m but 1500ms stays 1500ms.
  const Case cases[] = {
      {"in step", Running(0), milliseconds(5000), "", 0},
      {"at the bound", Running(5), milliseconds(5000), "", 5},
      {"a second over", Running(6), milliseconds(5000),
       "replica lag 6s exceeds DB_MAX_REPLICA_LAG=5s", 6},
      {"over a bound between seconds", Running(2), milliseconds(1500),
       "replica lag 2s exceeds DB_MAX_REPLICA_LAG=1500ms", 2},
      {"within a bound between seconds", Running(1), milliseconds(1500), "", 1},
      {"any lag over a bound below a second", Running(1), milliseconds(999),
       "replica lag 1s exceeds DB_MAX_REPLICA_LAG=999ms", 1},
      {"minutes", Running(3600), milliseconds(120000),
       "replica lag 3600s exceeds DB_MAX_REPLICA_LAG=2m", 3600},
      {"lag unknown while running", Running(std::nullopt), milliseconds(5000),
       "replica lag unknown: Seconds_Behind_Master is NULL", std::nullopt},
      {"no replica", ReplicaStatus(), milliseconds(5000),
       "not a replica: SHOW SLAVE STATUS is empty (DB_MAX_REPLICA_LAG)", std::nullopt},
      {"SQL thread stopped", With(Running(std::nullopt), "Yes", "No"), milliseconds(5000),
       sql_stopped + ")", std::nullopt},
      // A stopped thread outweighs a lag the server still shows.
      {"SQL thread failed", With(Running(0), "Yes", "No", "", "Error 'Duplicate entry'"),
       milliseconds(5000), sql_stopped + "; Last_SQL_Error: Error 'Duplicate entry')",
       std::nullopt},
      {"IO thread connecting",
       With(Running(std::nullopt), "Connecting", "Yes", "error connecting to master"),
       milliseconds(5000),
       "replication stopped: the IO thread is not running (Slave_IO_Running: Connecting; "
       "Last_IO_Error: error connecting to master)",
       std::nullopt},
      {"both stopped", With(Running(std::nullopt), "No", "No"), milliseconds(5000),
       "replication stopped: the IO thread is not running (Slave_IO_Running: No) and " +
           sql_thread + ")",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status judged = JudgeReplicaLag(c.status, c.bound);
    EXPECT_EQ(judged.ok(), c.why.empty());
    // Checked for passing rows as well, so the error text of an ok status must be empty.
    EXPECT_EQ(judged.error().text(), c.why);
    // Lag() is held apart from the verdict: 6s over a 5s bound still reports 6, but a stopped
    // thread gives nullopt even when seconds_behind is 0.
    EXPECT_EQ(c.status.Lag(), c.lag);
  }
}

}  // namespace
}  // namespace tarvelin::database
