// The service under trouble: the database going away and coming back, and
// clients that give up while their statements run or wait for a connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "front/peer_watch.h"
#include "harness.h"
#include "slow_cases.h"
#include "tcp_proxy.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

std::string ErrorText(const HttpResponse& r) {
  static const std::regex error(R"re(^\{"error":"(.*)","message":")re");
  std::smatch m;
  if (!std::regex_search(r.body, m, error)) return "";
  return m[1];
}

TEST(DatabaseOutageTest, FailsWhileDownAndRecoversWithoutRestart) {
  const int port = FreePort();
  ServerProcess server;
  server.StartServing(TestDb::Get().ServiceEnv(std::to_string(port)), port);
  const std::string list = "/api/reports/cases/list?partner_company_id=8001";
  const std::string summary = "/api/reports/cases/summary?partner_company_id=8001";

  // Warm the pool so it holds idle connections, then restart the database
  // under it: those connections are dead, and the next request must not
  // fail because of them.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(port, list).status, 200);
  DbCtl("stop");
  DbCtl("start");
  EXPECT_EQ(Get(port, list).status, 200);
  EXPECT_EQ(Get(port, summary).status, 200);

  DbCtl("stop");
  HttpResponse down = Get(port, list);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(ErrorText(down).rfind("count cases: ", 0), 0u) << down.body;
  down = Get(port, summary);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(ErrorText(down).rfind("summary total: ", 0), 0u) << down.body;

  DbCtl("start");
  HttpResponse back = Get(port, list);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(
      back.body,
      "{\"limit\":20,\"message\":\"success\",\"ok\":true,\"page\":1,\"rows\":[],\"total\":0}\n");
  EXPECT_EQ(Get(port, summary).status, 200);
}

// Statements on partner 1 run until they are killed, while partner 2 has no
// rows and its statements stay fast (slow_cases.h).
class SlowQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slow_ = std::make_unique<SlowCases>(); }

  static void TearDownTestSuite() { slow_.reset(); }

  void SetUp() override {
    port_ = FreePort();
    server_.StartServing(SlowCases::Env(port_), port_);
  }

  // Starts another service on the slow database with `changes` to its
  // settings; returns its port.
  static int StartSlow(ServerProcess& server, const std::map<std::string, std::string>& changes) {
    const int port = FreePort();
    auto env = SlowCases::Env(port);
    for (const auto& [k, v] : changes) env[k] = v;
    server.StartServing(env, port);
    return port;
  }

  static inline std::unique_ptr<SlowCases> slow_;
  int port_ = 0;
  ServerProcess server_;
};

TEST_F(SlowQueryTest, DisconnectStopsTheRunningStatement) {
  for (std::string route : {"list", "summary"}) {
    SCOPED_TRACE(route);
    const size_t lines_before = server_.LogLines().size();
    {
      HttpClient c(port_);
      c.Send("GET /api/reports/cases/" + route +
             "?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
      SlowCases::WaitForStatements(1);
    }  // the client goes away
    EXPECT_TRUE(SlowCases::StatementsGoneWithin(1000ms)) << SlowCases::ServiceThreads();
    // The handler returned, so its request was logged.
    auto lines = server_.WaitForLines(lines_before + 1, 2s);
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_NE(lines.back().find("GET /api/reports/cases/" + route + " "), std::string::npos);
  }
  EXPECT_EQ(Get(port_, "/api/reports/cases/summary?partner_company_id=2").status, 200);
}

TEST_F(SlowQueryTest, WaitersAndRunnersLeaveCleanlyWhenClientsGiveUp) {
  // Fill all 25 connections with slow statements.
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 25; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port_));
    slow.back()->Send(
        "GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  SlowCases::WaitForStatements(25);

  // A fast request now has to wait for a connection; it gives up too.
  {
    HttpClient waiting(port_);
    waiting.Send("GET /api/reports/cases/list?partner_company_id=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(waiting.PeerClosed(300ms));
  }
  slow.clear();
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(2000ms)) << SlowCases::ServiceThreads();

  // Every slot came back: a fresh request is served at once.
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = Get(port_, "/api/reports/cases/list?partner_company_id=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SlowQueryTest, ClientLeavingIsSeenPastTheReadAheadBound) {
  // The request is followed by more bytes than the server reads ahead while
  // the handler runs (but no more than the kernel buffers, or the client's
  // close could not get past them); its close must still cancel the
  // statement.
  const std::string head =
      "GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string more(100 * 1024, 'j');
  {
    HttpClient c(port_);
    c.Send(head + more);
    SlowCases::WaitForStatements(1);
    // The read-ahead is full once the service has read the head and the
    // bound's worth of the rest; only then does the client close.
    const size_t unread_when_full = more.size() - front::PeerWatch::kReadAheadLimit;
    EXPECT_TRUE(WaitUntil(2s, [&] {
      const std::optional<size_t> unread = UnreadByService(port_, c);
      return unread && *unread <= unread_when_full;
    })) << "the service did not read ahead to its bound";
  }
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(1500ms)) << SlowCases::ServiceThreads();
}

// Megabytes after the request, as many as the kernel buffers take on both
// sides until the client can send no more: its close then waits behind
// them, and is still seen, because the service reads on and drops them.
TEST_F(SlowQueryTest, ClientLeavingIsSeenBehindAFullReceiveWindow) {
  {
    HttpClient c(port_);
    c.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    SlowCases::WaitForStatements(1);
    const std::string junk(64 * 1024, 'j');
    size_t sent = 0;
    while (sent < (size_t{64} << 20)) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 500) <= 0) break;  // the client can send no more
      const ssize_t n = ::send(c.fd(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, size_t{1} << 20);
  }
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(2000ms)) << SlowCases::ServiceThreads();
}

TEST_F(SlowQueryTest, RequestIsCancelledWhenItsAnswerCanNoLongerBeWritten) {
  ServerProcess server;
  const int port = StartSlow(server, {{"HTTP_WRITE_TIMEOUT", "1s"}});
  const size_t lines_before = server.LogLines().size();

  HttpClient c(port);
  const auto start = std::chrono::steady_clock::now();
  c.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  SlowCases::WaitForStatements(1);
  // The client is still there, but the answer's time is up: the statement
  // stops, the client gets no answer, and the request is still logged.
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(3000ms)) << SlowCases::ServiceThreads();
  std::optional<std::string> rest = c.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
  EXPECT_EQ(*rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto lines = server.WaitForLines(lines_before + 1, 2s);
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_NE(lines.back().find("GET /api/reports/cases/list "), std::string::npos);

  // Its connection slot came back.
  EXPECT_EQ(Get(port, "/api/reports/cases/list?partner_company_id=2").status, 200);
}

TEST_F(SlowQueryTest, WaitingQueueIsBounded) {
  ServerProcess server;
  const int port = StartSlow(server, {{"DB_MAX_WAITERS", "2"}});

  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 25 + 2; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port));
    slow.back()->Send(
        "GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  SlowCases::WaitForStatements(25);
  // Between reading a request and queuing it for a connection the service
  // waits on nothing, so the last two are queued, or just about to be, once
  // it has read every request; one more still has to be read itself.
  ASSERT_TRUE(WaitUntil(2s, [&] {
    return std::all_of(slow.begin(), slow.end(),
                       [&](const auto& c) { return UnreadByService(port, *c) == size_t{0}; });
  })) << "the service did not read every request";

  // One more finds the queue full. It is not queued: it is refused while
  // every statement is still held, but only after the refusal pause, so
  // that a client retrying at once cannot make refusals the service's work.
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = Get(port, "/api/reports/cases/summary?partner_company_id=2");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(SlowCases::RunningStatements().size(), 25u);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorText(r), "summary total: sql: too many requests waiting for a database connection")
      << r.body;

  // A client that leaves during the refusal pause is let go at once, not
  // held to the pause's end.
  HttpClient leaver(port);
  leaver.Send("GET /api/reports/cases/summary?partner_company_id=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil(2s, [&] { return UnreadByService(port, leaver) == size_t{0}; }));
  const size_t held = ConnectionsHeldBy(port);
  const auto left = std::chrono::steady_clock::now();
  leaver.Close();
  EXPECT_TRUE(WaitUntil(3s, [&] { return ConnectionsHeldBy(port) < held; }));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);

  slow.clear();
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(2000ms)) << SlowCases::ServiceThreads();
  EXPECT_EQ(Get(port, "/api/reports/cases/summary?partner_company_id=2").status, 200);
}

// A graceful stop with a statement still running: the listener closes at
// once, idle connections close, and the slow request gets its whole answer
// once the statement ends; then the process exits 0.
TEST_F(SlowQueryTest, SigtermAnswersTheRequestInProgressThenExits) {
  ServerProcess server;
  const int admin = FreePort();
  const int port = StartSlow(server, {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_EQ(Get(admin, "/ready").status, 200);

  HttpClient idle(port);
  ASSERT_EQ(idle.Do("GET", "/api/reports/cases/list?partner_company_id=2").status, 200);
  HttpClient busy(port);
  busy.Send("GET /api/reports/cases/list?partner_company_id=1&limit=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  SlowCases::WaitForStatements(1);

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_TRUE(RefusesConnections(port, 2s)) << "new connections are still accepted";
  EXPECT_TRUE(idle.PeerClosed(2s)) << "an idle keep-alive connection stayed open";
  HttpResponse draining = Get(admin, "/ready");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "not ready: shutting down\n");

  // The statement may finish now.
  HttpResponse r;
  slow_->Release([&] { r = busy.Read(); });
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"total\":200"), std::string::npos) << r.body;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(server.WaitExit(5s), std::optional<int>(0));
  const auto lines = server.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.back().find("tarvelin stopped"), std::string::npos) << lines.back();
}

// Past SHUTDOWN_TIMEOUT a request still running is cancelled as when its
// client leaves: the statement is stopped and the process exits 0.
TEST_F(SlowQueryTest, SigtermCancelsWhatOutlivesTheBound) {
  ServerProcess server;
  const int port = StartSlow(server, {{"SHUTDOWN_TIMEOUT", "300ms"}});
  HttpClient busy(port);
  busy.Send("GET /api/reports/cases/summary?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  SlowCases::WaitForStatements(1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Signal(SIGTERM));
  std::optional<std::string> rest = busy.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the connection outlived the bound";
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(server.WaitExit(3s), std::optional<int>(0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(2000ms)) << SlowCases::ServiceThreads();
}

TEST_F(SlowQueryTest, SecondSignalStopsAtOnce) {
  ServerProcess server;
  const int port = StartSlow(server, {});
  HttpClient busy(port);
  busy.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  SlowCases::WaitForStatements(1);
  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_TRUE(RefusesConnections(port, 2s));
  ASSERT_TRUE(server.Signal(SIGINT));
  EXPECT_EQ(server.WaitExit(2s), std::optional<int>(1));
  // Nobody told the server to stop the statement of a process that ended
  // at once; the next tests need it gone.
  SlowCases::KillLeftovers();
}

// Standard error that nobody reads holds no stop: with the log writer stuck
// on a full pipe, SIGTERM still ends the process within SHUTDOWN_TIMEOUT and
// the KILL's settling time (status 0), and a second signal at once (1).
TEST_F(SlowQueryTest, UnreadStandardErrorHoldsNoStop) {
  for (const bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal ? "SIGTERM, then SIGINT" : "SIGTERM");
    ServerProcess server;
    server.PipeStderr();
    const int port = StartSlow(server, {{"SHUTDOWN_TIMEOUT", "1s"}});
    {
      // Far more log than the pipe and the service's buffer hold.
      HttpClient flood(port);
      const std::string pad(1500, 'p');
      for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(flood.Do("GET", "/flood/" + std::to_string(i) + "/" + pad).status, 404);
      }
    }
    HttpClient busy(port);
    busy.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    SlowCases::WaitForStatements(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.Signal(SIGTERM));
    if (second_signal) {
      ASSERT_TRUE(RefusesConnections(port, 2s));
      ASSERT_TRUE(server.Signal(SIGINT));
      EXPECT_EQ(server.WaitExit(2s), std::optional<int>(1));
    } else {
      EXPECT_EQ(server.WaitExit(5s), std::optional<int>(0));
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
    server.Kill();  // when it did not stop: the next round needs the database
    SlowCases::KillLeftovers();
  }
}

// KILLs that a silent database never takes do not hold the stop past its
// bound, and their work never outlives the pool it belongs to (the
// sanitizer build sees any use of the pool after it is gone).
TEST_F(SlowQueryTest, StopWithKillsStuckOnASilentDatabase) {
  TcpProxy proxy(std::stoi(TestDb::Get().port));
  ServerProcess server;
  const int port =
      StartSlow(server, {{"SHUTDOWN_TIMEOUT", "1s"}, {"DB_PORT", std::to_string(proxy.port())}});
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(std::make_unique<HttpClient>(port));
    busy.back()->Send(
        "GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  SlowCases::WaitForStatements(5);
  // The cancelled statements' KILLs go out on connections whose greeting
  // never comes.
  proxy.Blackhole(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(10s), std::optional<int>(0));
  // SHUTDOWN_TIMEOUT, the two seconds' wait for the KILLs, and a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  proxy.Blackhole(false);
  SlowCases::KillLeftovers();
}

// The value of one unlabelled sample on the admin port's metrics page.
std::optional<double> Metric(int admin, const std::string& name) {
  const std::string body = Get(admin, "/metrics").body;
  const size_t at = body.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(body.substr(at + name.size() + 2));
}

// Requests that wait for the database hold about twice their own bytes: 25
// lists with a 1 MB keyword running on every connection of the pool, then
// 35 more queued for one, while the database holds them all. A running one
// holds its statement's packet too (the pattern five times), which the pool
// bounds. When they have gone, so has the memory: no connection keeps a
// packet buffer grown to such a statement.
TEST_F(SlowQueryTest, WaitingRequestsHoldAboutTwiceTheirOwnBytes) {
  ServerProcess server;
  const int admin = FreePort();
  const int port = StartSlow(server, {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  const size_t base = server.ResidentKiB();
  // Under the sanitizers, which measure nothing here, smaller requests
  // keep the test's pace.
  constexpr size_t kBytes = kMeasure ? 1000000 : 100000;
  const std::string request =
      "GET /api/reports/cases/list?partner_company_id=1&keyword=" + std::string(kBytes, 'k') +
      " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> clients;
  auto send = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<HttpClient>(port));
      clients.back()->Send(request);
    }
  };
  send(25);
  SlowCases::WaitForStatements(25);
  const size_t running = server.ResidentKiB();
  send(35);
  ASSERT_TRUE(WaitUntil(10s, [&] { return Metric(admin, "tarvelin_db_pool_waiting") == 35; }));
  const size_t waiting = server.ResidentKiB();
  const double per_running = (static_cast<double>(running) - base) / 25;
  const double per_waiting = (static_cast<double>(waiting) - running) / 35;
  std::printf("per request of %zu bytes: %.0f KiB running, %.0f KiB waiting\n", kBytes, per_running,
              per_waiting);
  if (kMeasure) {
    EXPECT_LE(per_waiting, 2.5 * kBytes / 1024);
    EXPECT_LE(per_running, 8.0 * kBytes / 1024);
  }

  clients.clear();  // the clients leave: the statements are killed
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(5000ms)) << SlowCases::ServiceThreads();
  ASSERT_TRUE(WaitUntil(5s, [&] {
    return Metric(admin, "tarvelin_http_requests_in_flight") == 0 &&
           Metric(admin, "tarvelin_db_connections_in_use") == 0;
  }));
  const size_t after = server.ResidentKiB();
  std::printf("resident: %zu KiB before, %zu KiB after\n", base, after);
  if (kMeasure) {
    EXPECT_LE(after, base + 32 * 1024);
  }
}

// Requests waiting for their answers share the budget with unfinished
// heads: when they hold it all, the next request is refused at once with
// 503, and the service answers again once they are gone.
TEST_F(SlowQueryTest, FullBudgetRefusesTheNextRequestAtOnce) {
  ServerProcess server;
  const int port = StartSlow(server, {{"HTTP_MEMORY_BUDGET_MIB", "4"}});
  // Each holds about twice its 600 kB head: three fit in 4 MiB.
  const std::string request =
      "GET /api/reports/cases/list?partner_company_id=1&keyword=" + std::string(600 * 1000, 'k') +
      " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(port));
    waiting.back()->Send(request);
  }
  SlowCases::WaitForStatements(3);
  HttpClient refused(port);
  refused.Send(request);
  HttpResponse r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Connection"), "close");

  waiting.clear();  // the clients leave: their statements are killed
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(5000ms)) << SlowCases::ServiceThreads();
  EXPECT_TRUE(WaitUntil(
      5s, [&] { return Get(port, "/api/reports/cases/list?partner_company_id=2").status == 200; }));
}

}  // namespace
}  // namespace tarvelin::testing
