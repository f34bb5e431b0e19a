// /ready as a load balancer sees it while the database misbehaves: each fault
// is made on the real server, /ready is polled until it follows and until it
// recovers, and the database gauges of /metrics are read beside it; a report
// asked during the fault shows in the request counters and in its json log
// line with the cause. Every fault is undone by a fixture, so a failing test
// leaves the shared server as it found it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "json_lines.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// The login that scripts/test creates for these tests alone: SHOW VIEW on
// the database and SELECT on service_cases, nothing more.
constexpr char kUser[] = "tarvelin_ready";
constexpr char kPass[] = "ready-pass";
const std::string kLogins = "'tarvelin_ready'@'127.0.0.1', 'tarvelin_ready'@'localhost'";

// Sets the login's password on both its hosts (each takes a clause of its
// own: one after the list would reach the last host only).
std::string SetPassword(const std::string& password) {
  return "ALTER USER 'tarvelin_ready'@'127.0.0.1' IDENTIFIED BY '" + password +
         "', 'tarvelin_ready'@'localhost' IDENTIFIED BY '" + password + "'";
}

// How long a fault may take to show on /ready, or to clear: far above what
// the service promises (a few seconds), so only a real fault trips it.
constexpr auto kFollow = 30s;

const std::string kList = "/api/reports/cases/list?partner_company_id=1";

// SQL run as the fixture user now, and `undo` when the scope ends, however
// the test ended.
class SqlFault {
 public:
  SqlFault(const std::vector<std::string>& make, std::vector<std::string> undo)
      : undo_(std::move(undo)) {
    FixtureDb db(TestDb::Get().name);
    for (const std::string& sql : make) db.Exec(sql);
  }
  ~SqlFault() {
    FixtureDb db(TestDb::Get().name);
    for (const std::string& sql : undo_) db.Exec(sql);
  }
  SqlFault(const SqlFault&) = delete;
  SqlFault& operator=(const SqlFault&) = delete;

 private:
  std::vector<std::string> undo_;
};

// The test server frozen, stopped or killed now, and thawed and running
// again when the scope ends.
class ServerFault {
 public:
  explicit ServerFault(const std::string& verb) { DbCtl(verb); }
  ~ServerFault() {
    const std::string ctl = "'" + TestDb::Get().ctl + "'";
    EXPECT_EQ(std::system((ctl + " thaw >/dev/null 2>&1; " + ctl + " start >/dev/null").c_str()), 0)
        << "the test database did not come back";
  }
  ServerFault(const ServerFault&) = delete;
  ServerFault& operator=(const ServerFault&) = delete;
};

class ReadinessTest : public ::testing::Test {
 protected:
  void Start(const std::map<std::string, std::string>& changes = {}) {
    port_ = FreePort();
    admin_ = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port_));
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_);
    env["DB_USER"] = kUser;
    env["DB_PASS"] = kPass;
    env["LOG_FORMAT"] = "json";
    for (const auto& [k, v] : changes) env[k] = v;
    server_.StartServing(env, port_);
    ASSERT_TRUE(ReadyTurns(200, "ready\n"));
  }

  // Polls /ready until it answers `status` with `part` in its body.
  ::testing::AssertionResult ReadyTurns(int status, const std::string& part) {
    HttpResponse r;
    if (WaitUntil(kFollow, [&] {
          r = Get(admin_, "/ready");
          return r.status == status && r.body.find(part) != std::string::npos;
        })) {
      last_ = r.body;
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "/ready never answered " << status << " with \""
                                         << part << "\"; last: " << r.status << " " << r.body;
  }

  // The value of one sample of /metrics, named as the page writes it
  // (labels included), or nullopt when the page has no such line.
  std::optional<double> Sample(const std::string& sample) {
    std::istringstream page(Get(admin_, "/metrics").body);
    for (std::string line; std::getline(page, line);) {
      if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 &&
          line[sample.size()] == ' ') {
        return std::stod(line.substr(sample.size() + 1));
      }
    }
    return std::nullopt;
  }

  // One list request during a fault, as the operator sees it: how it
  // ended in its json log line (its status, or why it got none) and its
  // cause, and that exactly one sample of the request counters moved, the
  // one that names that ending.
  void ExpectListEnds(const std::string& sample, const std::string& ending,
                      const std::string& cause) {
    const double before = Sample(sample).value_or(0);
    const size_t mark = server_.LogLines().size();
    // Read by hand: a list cut off at the write limit gets no answer.
    const int fd = ConnectLoopback(port_);
    ASSERT_TRUE(SendAll(fd, "GET " + kList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string buf;
    TryReadAnswer(fd, buf, kFollow);
    ::close(fd);
    std::optional<JsonObject> line;
    ASSERT_TRUE(WaitUntil(kFollow, [&] {
      const std::vector<std::string> lines = server_.LogLines();
      for (size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].find("\"method\"") == std::string::npos) continue;
        line = ParseJsonLines({lines[i]}).front();
        return true;
      }
      return false;
    })) << "no request line for the list";
    ASSERT_TRUE(line.has_value());
    const bool answered = line->count("status") == 1;
    EXPECT_EQ(answered ? (*line)["status"] : (*line)["outcome"],
              answered ? JsonNumber(ending) : JsonText(ending));
    ASSERT_EQ(line->count("cause"), 1u);
    EXPECT_NE((*line)["cause"].text.find(cause), std::string::npos) << (*line)["cause"].text;
    EXPECT_EQ(Sample(sample).value_or(0), before + 1) << sample;
  }

  static std::string Answered(const char* code) {
    return "tarvelin_http_requests_total{route=\"/api/reports/cases/list\",code=\"" +
           std::string(code) + "\"}";
  }

  static std::string Failures(const std::string& cause) {
    return "tarvelin_db_connect_failures_total{cause=\"" + cause + "\"}";
  }

  int port_ = 0;
  int admin_ = 0;
  std::string last_;  // the body of the answer ReadyTurns last waited for
  ServerProcess server_;
};

// Reports held up behind a table lock fill the pool and its queue; the
// database answers all the while, and so does /ready, for longer than any
// cached answer lasts.
TEST_F(ReadinessTest, ABusyPoolIsNotADownDatabase) {
  Start();
  auto locker = std::make_unique<FixtureDb>(TestDb::Get().name);
  locker->Exec("LOCK TABLES service_cases WRITE");
  std::vector<int> lists;
  for (int i = 0; i < 30; ++i) {
    lists.push_back(ConnectLoopback(port_));
    ASSERT_TRUE(SendAll(lists.back(), "GET " + kList + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(WaitUntil(kFollow, [&] { return Sample("tarvelin_db_pool_waiting") >= 5; }))
      << "the lists never queued for a connection";

  HttpClient probe(admin_);
  HttpResponse r;
  EXPECT_FALSE(WaitUntil(8s, [&] {
    r = probe.Do("GET", "/ready");
    return r.status != 200;
  })) << "a busy pool read as down: " << r.body;
  EXPECT_GE(Sample("tarvelin_db_pool_waiting"), 5) << "the lock no longer held the lists";
  EXPECT_EQ(Sample("tarvelin_db_up"), 1);

  locker.reset();  // its session ends, and the lock with it
  for (int fd : lists) {
    std::string buf;
    const std::optional<Answer> a = TryReadAnswer(fd, buf, 20s);
    EXPECT_EQ(a ? a->status : 0, 200);
    ::close(fd);
  }
}

// A new password for the service's login: the connections already open stay
// logged in, new ones are refused, and /ready says so.
TEST_F(ReadinessTest, ARotatedPasswordShowsAsALoginFailure) {
  Start();
  const double failures = Sample(Failures("login")).value_or(-1);
  ASSERT_GE(failures, 0);
  {
    SqlFault rotated({SetPassword("rotated-pass")}, {SetPassword(kPass)});
    ASSERT_TRUE(ReadyTurns(503, "not ready: database: Error 1045 (28000): Access denied for user "
                                "'tarvelin_ready'@"));
    EXPECT_NE(last_.find(" (DB_USER, DB_PASS)\n"), std::string::npos) << last_;
    EXPECT_GT(Sample(Failures("login")), failures);
    EXPECT_EQ(Sample("tarvelin_db_up"), 0);
  }
  EXPECT_TRUE(ReadyTurns(200, "ready\n"));
  EXPECT_EQ(Sample("tarvelin_db_up"), 1);
}

// The table gone, or the login's SELECT on it taken away in whole or in
// part: every report fails, and /ready names the reason.
TEST_F(ReadinessTest, WhatReportsReadMustBeReadable) {
  struct Case {
    const char* name;
    std::vector<std::string> make, undo;
    std::string reason;
  };
  const std::string grant = "GRANT SELECT ON service_cases TO " + kLogins;
  const std::string revoke = "REVOKE SELECT ON service_cases FROM " + kLogins;
  const Case cases[] = {
      {"table renamed away",
       {"RENAME TABLE service_cases TO service_cases_away"},
       {"RENAME TABLE service_cases_away TO service_cases"},
       "Error 1146 (42S02): Table '" + TestDb::Get().name + ".service_cases' doesn't exist"},
      {"SELECT revoked", {revoke}, {grant}, "Error 1142 (42000): SELECT command denied"},
      {"SELECT on one column only",
       {revoke, "GRANT SELECT (case_id) ON service_cases TO " + kLogins},
       {"REVOKE SELECT (case_id) ON service_cases FROM " + kLogins, grant},
       "Error 1143 (42000): SELECT command denied"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SqlFault fault(c.make, c.undo);
      EXPECT_TRUE(ReadyTurns(503, "not ready: database: " + c.reason));
      EXPECT_EQ(Sample("tarvelin_db_up"), 0);
      ExpectListEnds(Answered("500"), "500", c.reason);
    }
    EXPECT_TRUE(ReadyTurns(200, "ready\n"));
    EXPECT_EQ(Get(port_, kList).status, 200);
  }
}

// The server frozen (it keeps its sockets and answers nothing), stopped or
// killed: /ready turns 503 with what a new connection meets, counts that
// failure by its cause, and recovers once the server is back.
TEST_F(ReadinessTest, AServerThatIsAwayTurnsNotReadyAndBack) {
  struct Case {
    const char* verb;
    std::string reason;
    const char* cause;
    // A list asked meanwhile: the sample it moves, how its line says it
    // ended, and a part of its cause.
    std::string list_sample, list_ending, list_cause;
  };
  const std::string address = TestDb::Get().host + ":" + TestDb::Get().port;
  const std::string cut_off =
      "tarvelin_http_requests_unanswered_total{route=\"/api/reports/cases/list\","
      "outcome=\"write_timeout\"}";
  const Case cases[] = {
      {"freeze",
       "no answer from " + address + " within 1s (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)\n",
       "timeout", cut_off, "write_timeout", "HTTP_WRITE_TIMEOUT"},
      {"stop", "connection refused by " + address + " (DB_HOST, DB_PORT)\n", "refused",
       Answered("500"), "500", "connection refused by " + address},
      {"kill", "connection refused by " + address + " (DB_HOST, DB_PORT)\n", "refused",
       Answered("500"), "500", "connection refused by " + address},
  };
  Start({{"DB_CONNECT_TIMEOUT", "1s"}, {"HTTP_WRITE_TIMEOUT", "2s"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const double failures = Sample(Failures(c.cause)).value_or(-1);
    ASSERT_GE(failures, 0);
    {
      ServerFault fault(c.verb);
      EXPECT_TRUE(ReadyTurns(503, "not ready: database: "));
      EXPECT_TRUE(ReadyTurns(503, "not ready: database: " + c.reason));
      EXPECT_GT(Sample(Failures(c.cause)), failures);
      EXPECT_EQ(Sample("tarvelin_db_up"), 0);
      ExpectListEnds(c.list_sample, c.list_ending, c.list_cause);
    }
    EXPECT_TRUE(ReadyTurns(200, "ready\n"));
    EXPECT_EQ(Sample("tarvelin_db_up"), 1);
    const std::optional<double> age = Sample("tarvelin_db_last_success_age_seconds");
    ASSERT_TRUE(age.has_value());
    EXPECT_GE(*age, 0);
    EXPECT_LT(*age, 5);
  }
}

}  // namespace
}  // namespace tarvelin::testing
