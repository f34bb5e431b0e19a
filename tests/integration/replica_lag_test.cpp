// DB_MAX_REPLICA_LAG against a real primary and replica, which scripts/test
// starts beside the test database (TARVELIN_TEST_PRIMARY_PORT and
// TARVELIN_TEST_REPLICA_PORT): real lag made with a delayed replica, a
// replication thread stopped by hand or by a failed event, a server that is
// no replica, and a login that may not read the replica status. /ready and
// the lag gauge are polled until they follow; every change to replication
// is undone by a fixture, so a failing test leaves the pair in step.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "scrape.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// How long a change of replication may take to show on /ready: far above
// the few seconds a check and the lag's growth need.
constexpr auto kFollow = 30s;
constexpr char kGauge[] = "tarvelin_db_replica_lag_seconds";
const std::string kList = "/api/reports/cases/list?partner_company_id=1";

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// SQL run as the fixture login on one server of the pair now, and `undo`
// when the scope ends, however the test ended.
class PairChange {
 public:
  PairChange(std::string port, const std::vector<std::string>& make,
             std::vector<std::string> undo)
      : port_(std::move(port)), undo_(std::move(undo)) {
    FixtureDb db(TestDb::Get().name, port_);
    for (const std::string& sql : make) db.Exec(sql);
  }
  ~PairChange() {
    FixtureDb db(TestDb::Get().name, port_);
    for (const std::string& sql : undo_) db.Exec(sql);
  }
  PairChange(const PairChange&) = delete;
  PairChange& operator=(const PairChange&) = delete;

 private:
  std::string port_;
  std::vector<std::string> undo_;
};

class ReplicaLagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = EnvOr("TARVELIN_TEST_PRIMARY_PORT");
    replica_ = EnvOr("TARVELIN_TEST_REPLICA_PORT");
    if (primary_.empty() || replica_.empty()) {
      GTEST_SKIP() << "no primary and replica (scripts/test starts them)";
    }
  }

  // The service's settings against the server at `db_port`, with the lag
  // bound at 1s: the least a whole second of lag can exceed.
  Env Settings(const std::string& db_port, const Env& changes = {}) {
    port_ = FreePort();
    admin_ = FreePort();
    Env env = TestDb::Get().ServiceEnv(std::to_string(port_));
    env["DB_PORT"] = db_port;
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_);
    env["DB_MAX_REPLICA_LAG"] = "1s";
    for (const auto& [k, v] : changes) env[k] = v;
    return env;
  }

  void Start(const Env& env) { server_.StartServing(env, port_); }

  // Polls /ready until it answers `status` with every one of `parts` in
  // its body.
  ::testing::AssertionResult ReadyTurns(int status, const std::vector<std::string>& parts) {
    HttpResponse r;
    if (WaitUntil(kFollow, [&] {
          r = Get(admin_, "/ready");
          if (r.status != status) return false;
          for (const std::string& p : parts) {
            if (r.body.find(p) == std::string::npos) return false;
          }
          return true;
        })) {
      last_ = r.body;
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "/ready never answered " << status << " with " << ::testing::PrintToString(parts)
           << "; last: " << r.status << " " << r.body;
  }

  // Polls the lag gauge until `holds` is true of it.
  ::testing::AssertionResult GaugeTurns(const std::function<bool(double)>& holds) {
    std::optional<double> v;
    if (WaitUntil(kFollow, [&] {
          v = ScrapeMetrics(admin_).Value(kGauge);
          return v && holds(*v);
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << kGauge << " never held; last: " << (v ? std::to_string(*v) : "absent");
  }

  std::string primary_, replica_;
  int port_ = 0;
  int admin_ = 0;
  std::string last_;  // the body of the answer ReadyTurns last waited for
  ServerProcess server_;
};

// A replica in step is ready and shows no lag; the gauge is a gauge with
// its help.
TEST_F(ReplicaLagTest, AReplicaInStepIsReadyWithNoLag) {
  Start(Settings(replica_));
  ASSERT_TRUE(ReadyTurns(200, {"ready\n"}));
  EXPECT_EQ(last_, "ready\n");
  EXPECT_TRUE(GaugeTurns([](double v) { return v == 0; }));
  const Scrape page = ScrapeMetrics(admin_);
  EXPECT_EQ(page.types.count(kGauge) ? page.types.at(kGauge) : "", "gauge");
  EXPECT_EQ(Get(port_, kList).status, 200);
}

// A delayed replica falls behind by the time since the primary's last
// write: /ready turns 503 with the lag once it exceeds the bound, the gauge
// shows it, and both come back once the replica catches up.
TEST_F(ReplicaLagTest, LagOverTheBoundIsNotReadyUntilCaughtUp) {
  Start(Settings(replica_));
  ASSERT_TRUE(ReadyTurns(200, {"ready\n"}));
  {
    PairChange delayed(replica_,
                       {"STOP SLAVE", "CHANGE MASTER TO MASTER_DELAY = 600", "START SLAVE"},
                       {"STOP SLAVE", "CHANGE MASTER TO MASTER_DELAY = 0", "START SLAVE"});
    FixtureDb(TestDb::Get().name, primary_)
        .Exec(
            "INSERT INTO service_cases (reported_at, customer_phone, partner_company_id) "
            "VALUES (NOW(), '', 1)");
    ASSERT_TRUE(ReadyTurns(503, {"not ready: database: replica lag ",
                                 "s exceeds DB_MAX_REPLICA_LAG=1s\n"}));
    const size_t at = last_.find("replica lag ") + 12;
    EXPECT_GE(std::stoi(last_.substr(at)), 2) << last_;
    EXPECT_TRUE(GaugeTurns([](double v) { return v >= 2; }));
  }
  EXPECT_TRUE(ReadyTurns(200, {"ready\n"}));
  EXPECT_TRUE(GaugeTurns([](double v) { return v == 0; }));
}

// A replication thread stopped, by hand or by an event the replica could
// not apply: /ready names the thread and the replica's own error, the gauge
// shows -1 (no lag known), and both come back once it runs again.
TEST_F(ReplicaLagTest, StoppedReplicationIsNotReadyUntilRestarted) {
  struct Case {
    const char* name;
    std::vector<std::string> on_primary, primary_undo, on_replica, replica_undo;
    std::vector<std::string> reason;
  };
  const std::string sql_stopped =
      "not ready: database: replication stopped: the SQL thread is not running "
      "(Slave_SQL_Running: No";
  const Case cases[] = {
      {"SQL thread stopped",
       {},
       {},
       {"STOP SLAVE SQL_THREAD"},
       {"START SLAVE SQL_THREAD"},
       {sql_stopped + ")\n"}},
      {"IO thread stopped",
       {},
       {},
       {"STOP SLAVE IO_THREAD"},
       {"START SLAVE IO_THREAD"},
       {"not ready: database: replication stopped: the IO thread is not running "
        "(Slave_IO_Running: No)\n"}},
      // A table the primary keeps out of its binary log: its first row
      // stops the replica, which then skips that one event.
      {"SQL thread failed",
       {"SET SESSION sql_log_bin = 0", "CREATE TABLE unlogged (n INT)",
        "SET SESSION sql_log_bin = 1", "INSERT INTO unlogged VALUES (1)"},
       {"SET SESSION sql_log_bin = 0", "DROP TABLE unlogged"},
       {},
       {"SET GLOBAL sql_slave_skip_counter = 1", "START SLAVE SQL_THREAD"},
       {sql_stopped + "; Last_SQL_Error: ", "unlogged' doesn't exist"}},
  };
  Start(Settings(replica_));
  ASSERT_TRUE(ReadyTurns(200, {"ready\n"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const PairChange on_replica(replica_, c.on_replica, c.replica_undo);
      const PairChange on_primary(primary_, c.on_primary, c.primary_undo);
      EXPECT_TRUE(ReadyTurns(503, c.reason));
      EXPECT_TRUE(GaugeTurns([](double v) { return v == -1; }));
    }
    EXPECT_TRUE(ReadyTurns(200, {"ready\n"}));
    EXPECT_TRUE(GaugeTurns([](double v) { return v == 0; }));
  }
}

// The primary has no primary of its own: with the bound set, it is not
// ready to stand in for a replica.
TEST_F(ReplicaLagTest, AServerThatIsNoReplicaIsNotReady) {
  Start(Settings(primary_));
  EXPECT_TRUE(ReadyTurns(503, {"not ready: database: not a replica: SHOW SLAVE STATUS is empty "
                               "(DB_MAX_REPLICA_LAG)\n"}));
  EXPECT_TRUE(GaugeTurns([](double v) { return v == -1; }));
}

// A login without the right to read the replica status cannot hold the
// bound: serving and --check both refuse to start, naming the setting, the
// login and the privilege to grant, with the server's own words.
TEST_F(ReplicaLagTest, ALoginThatMayNotReadTheStatusFailsAtStartUp) {
  const std::string refusal =
      "DB_MAX_REPLICA_LAG is set but DB_USER 'tarvelin_ready' may not read the replica status: "
      "grant REPLICA MONITOR (Error 1227 (42000): Access denied; you need (at least one of) the "
      "SUPER, SLAVE MONITOR privilege(s) for this operation)";
  const Env env = Settings(replica_, {{"DB_USER", "tarvelin_ready"}, {"DB_PASS", "ready-pass"}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--check"}}) {
    SCOPED_TRACE(args.empty() ? "serving" : "--check");
    ServerProcess p;
    p.Start(env, std::nullopt, args);
    EXPECT_EQ(p.WaitExit(20s), 1);
    const std::vector<std::string> lines = p.LogLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    if (args.empty()) {
      EXPECT_EQ(StripLogPrefix(lines[0]), "replica check failed: " + refusal);
    } else {
      EXPECT_EQ(lines[0], "tarvelin: check failed: replica check failed: " + refusal);
    }
  }
}

// A login that may read the status passes --check, which says so.
TEST_F(ReplicaLagTest, CheckProvesTheLoginMayReadTheStatus) {
  ServerProcess p;
  p.Start(Settings(replica_), std::nullopt, {"--check"});
  EXPECT_EQ(p.WaitExit(20s), 0) << ::testing::PrintToString(p.LogLines());
  const std::string out = p.Output();
  EXPECT_NE(out.find("\nreplica: " + TestDb::Get().user + " may read the replica status\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\ncheck passed\n"), std::string::npos) << out;
}

// Unset, the bound costs nothing and changes nothing: a login that may not
// read the replica status serves a replica whose SQL thread is stopped,
// /ready answers as ever and /metrics has no lag gauge.
TEST_F(ReplicaLagTest, WithoutTheBoundReplicationIsNotLookedAt) {
  PairChange stopped(replica_, {"STOP SLAVE SQL_THREAD"}, {"START SLAVE SQL_THREAD"});
  Env env = Settings(replica_, {{"DB_USER", "tarvelin_ready"}, {"DB_PASS", "ready-pass"}});
  env.erase("DB_MAX_REPLICA_LAG");
  Start(env);
  ASSERT_TRUE(ReadyTurns(200, {"ready\n"}));
  EXPECT_EQ(last_, "ready\n");
  const Scrape page = ScrapeMetrics(admin_);
  EXPECT_EQ(page.types.count(kGauge), 0u);
  EXPECT_FALSE(page.Value(kGauge).has_value());
  EXPECT_EQ(page.Value("tarvelin_db_up"), 1);
}

}  // namespace
}  // namespace tarvelin::testing
