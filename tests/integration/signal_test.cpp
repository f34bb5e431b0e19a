// Signals as an operator or a supervisor sends them to a serving process:
// SIGHUP, SIGUSR1 and SIGUSR2 leave it serving with one line each; SIGQUIT
// stops it as SIGTERM does, and counts as a second stop signal too.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the service has logged `text` (date-time prefix stripped).
bool WaitForLine(const ServerProcess& server, const std::string& text) {
  return WaitUntil(5s, [&] {
    for (const std::string& line : server.LogLines()) {
      if (StripLogPrefix(line) == text) return true;
    }
    return false;
  });
}

TEST(SignalTest, HupAndUserSignalsLeaveTheServiceServing) {
  struct Case {
    int signo;
    const char* line;
  };
  const Case cases[] = {
      {SIGHUP,
       "tarvelin ignores SIGHUP: settings are read at start-up only, a restart applies them"},
      {SIGUSR1, "tarvelin ignores SIGUSR1: the log goes to standard error, no file to reopen"},
      {SIGUSR2, "tarvelin ignores SIGUSR2: it has no meaning for tarvelin"},
      // Each time, not only the first.
      {SIGHUP,
       "tarvelin ignores SIGHUP: settings are read at start-up only, a restart applies them"},
  };
  const int port = FreePort();
  ServerProcess server;
  server.StartServing(TestDb::Get().ServiceEnv(std::to_string(port)), port);
  HttpClient kept(port);
  ASSERT_EQ(kept.Do("GET", "/health").status, 200);
  // The start line and the request's.
  size_t seen = server.WaitForLines(2, 5s).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(server.Signal(c.signo));
    ASSERT_TRUE(WaitUntil(5s, [&] { return server.LogLines().size() > seen; }));
    const std::vector<std::string> lines = server.LogLines();
    EXPECT_EQ(StripLogPrefix(lines[seen]), c.line);
    // Asked after the line: the process lives on, new and kept-alive
    // connections alike.
    EXPECT_EQ(Get(port, "/health").status, 200);
    EXPECT_EQ(kept.Do("GET", "/health").status, 200);
    EXPECT_FALSE(server.WaitExit(0ms).has_value());
    seen = server.WaitForLines(lines.size() + 2, 5s).size();  // the two requests
  }
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(10s), 0);
}

// Services whose statements wait on a table that the test holds locked, so
// that a request stays in progress while the test stops the service.
class StopSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestDb& db = TestDb::Get();
    holder_ = std::make_unique<FixtureDb>(db.odd_name);
    holder_->Exec("DROP TABLE IF EXISTS service_cases");
    holder_->Exec("CREATE TABLE service_cases LIKE " + db.name + ".service_cases");
  }

  void TearDown() override {
    holder_->Exec("UNLOCK TABLES");
    EXPECT_TRUE(WaitUntil(5s, [] { return Waiting() == 0; }));
    holder_->Exec("DROP TABLE IF EXISTS service_cases");
  }

  // Starts the service, locks the table and sends `busy` a list request
  // that waits for the lock; returns the service's port.
  int StartWithRequestInProgress(ServerProcess& server, std::unique_ptr<HttpClient>& busy) {
    const int port = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port));
    env["DB_NAME"] = TestDb::Get().odd_name;
    // No schema questions in the background, which the lock would hold up.
    env["DB_LITERAL_SQL"] = "true";
    server.StartServing(env, port);
    holder_->Exec("LOCK TABLES service_cases WRITE");
    busy = std::make_unique<HttpClient>(port);
    busy->Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(WaitUntil(5s, [] { return Waiting() == 1; }));
    return port;
  }

  // The service's statements waiting for the lock.
  static size_t Waiting() {
    const std::vector<std::string> n =
        FixtureDb(TestDb::Get().odd_name)
            .Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                    TestDb::Get().user + "' AND STATE LIKE '%metadata lock%'");
    return std::stoul(n.at(0));
  }

  std::unique_ptr<FixtureDb> holder_;
};

// SIGQUIT drains as SIGTERM does: the listener closes, an idle kept-alive
// connection closes, the request in progress gets its answer with
// "Connection: close", and the process exits 0.
TEST_F(StopSignalTest, QuitDrainsAndExitsZero) {
  ServerProcess server;
  std::unique_ptr<HttpClient> busy;
  const int port = StartWithRequestInProgress(server, busy);
  HttpClient idle(port);
  ASSERT_EQ(idle.Do("GET", "/health").status, 200);

  ASSERT_TRUE(server.Signal(SIGQUIT));
  EXPECT_TRUE(RefusesConnections(port, 2s)) << "new connections are still accepted";
  EXPECT_TRUE(idle.PeerClosed(2s)) << "an idle keep-alive connection stayed open";
  holder_->Exec("UNLOCK TABLES");
  const HttpResponse r = busy->Read();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(server.WaitExit(5s), 0);
  EXPECT_TRUE(WaitForLine(server, "tarvelin stopping on SIGQUIT: finishing requests in progress"));
  const std::vector<std::string> lines = server.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(StripLogPrefix(lines.back()), "tarvelin stopped");
}

// SIGQUIT is a stop signal like SIGTERM and SIGINT: a second one of any of
// them during a drain ends the process at once with status 1.
TEST_F(StopSignalTest, AnySecondStopSignalEndsAtOnce) {
  const std::pair<int, const char*> firsts[] = {{SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}};
  const std::pair<int, const char*> seconds[] = {{SIGQUIT, "SIGQUIT"}, {SIGINT, "SIGINT"}};
  for (const auto& [first, name] : firsts) {
    for (const auto& [second, second_name] : seconds) {
      SCOPED_TRACE(std::string(name) + " then " + second_name);
      ServerProcess server;
      std::unique_ptr<HttpClient> busy;
      StartWithRequestInProgress(server, busy);
      ASSERT_TRUE(server.Signal(first));
      ASSERT_TRUE(WaitForLine(server, std::string("tarvelin stopping on ") + name +
                                          ": finishing requests in progress"));
      ASSERT_TRUE(server.Signal(second));
      EXPECT_EQ(server.WaitExit(2s), 1);
      const std::vector<std::string> lines = server.LogLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(StripLogPrefix(lines.back()), "tarvelin stopped at once on a second signal");
      holder_->Exec("UNLOCK TABLES");
      ASSERT_TRUE(WaitUntil(5s, [] { return Waiting() == 0; }));
    }
  }
}

}  // namespace
}  // namespace tarvelin::testing
