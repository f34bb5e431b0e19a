// Every way a request or a connection ends shows on the metrics page: an
// answer by its status, a request cut off without one by why, a refusal at
// a limit by the limit, each counted apart and exactly once, and the
// latency histogram holding every request that one of the first two holds.
// Refusals are also logged, in summary lines that cannot flood the log.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>

#include "harness.h"
#include "scrape.h"
#include "slow_cases.h"
#include "tcp_proxy.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kList = "/api/reports/cases/list";
const std::string kSummary = "/api/reports/cases/summary";
const std::vector<std::string> kRoutes = {"/health", kList, kSummary, "other"};

// The families that say how requests and connections ended.
const std::vector<std::string> kEndings = {"tarvelin_http_requests_total",
                                           "tarvelin_http_requests_unanswered_total",
                                           "tarvelin_refusals_total"};

using Moves = std::map<std::pair<std::string, Labels>, double>;

Moves::value_type Unanswered(const std::string& route, const std::string& outcome) {
  return {{"tarvelin_http_requests_unanswered_total", {{"route", route}, {"outcome", outcome}}},
          1};
}

Moves::value_type Answered(const std::string& route, const std::string& code) {
  return {{"tarvelin_http_requests_total", {{"route", route}, {"code", code}}}, 1};
}

Moves::value_type Refused(const std::string& reason, double n = 1) {
  return {{"tarvelin_refusals_total", {{"reason", reason}}}, n};
}

// Each route's requests in the latency histogram, against those answered
// and those cut off: once nothing is in flight, the same.
void ExpectEveryRequestCountedOnce(const Scrape& s) {
  for (const std::string& route : kRoutes) {
    double counted = 0;
    for (const MetricSample& x : s.samples) {
      const auto r = x.labels.find("route");
      if (r == x.labels.end() || r->second != route) continue;
      if (x.name == "tarvelin_http_requests_total" ||
          x.name == "tarvelin_http_requests_unanswered_total") {
        counted += x.value;
      }
    }
    EXPECT_EQ(s.Value("tarvelin_http_request_duration_seconds_count", {{"route", route}}), counted)
        << route;
  }
}

// The refusals that the summary lines of one reason report, added up; each
// line must be worded "refused N <one|many> <where> in the last second".
uint64_t RefusalsLogged(const std::vector<std::string>& lines, const std::string& one,
                        const std::string& where) {
  const std::regex line("^refused (\\d+) (" + one + "s?) " + where + " in the last second$");
  uint64_t total = 0;
  for (const std::string& l : lines) {
    std::smatch m;
    const std::string text = StripLogPrefix(l).value_or(l);
    if (!std::regex_match(text, m, line)) continue;
    const uint64_t n = std::stoull(m[1]);
    EXPECT_EQ(m[2] == one, n == 1) << text;
    total += n;
  }
  return total;
}

class OutcomeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slow_ = new SlowCases(); }
  static void TearDownTestSuite() {
    delete slow_;
    slow_ = nullptr;
  }

  // Starts a service on the slow database, with an admin port and
  // `changes` to its settings, and waits until it holds no connection.
  void Start(const std::map<std::string, std::string>& changes = {}) {
    port_ = FreePort();
    admin_ = FreePort();
    auto env = SlowCases::Env(port_);
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_);
    for (const auto& [k, v] : changes) env[k] = v;
    server_.StartServing(env, port_);
    // StartServing's probe counts as open until the service sees it end.
    ASSERT_TRUE(WaitUntil(2s, [&] {
      return ScrapeMetrics(admin_).Value("tarvelin_http_connections_open") == 0;
    }));
  }

  // A scrape once no request is in flight.
  Scrape Settled() {
    Scrape s;
    EXPECT_TRUE(WaitUntil(5s, [&] {
      s = ScrapeMetrics(admin_);
      return s.Value("tarvelin_http_requests_in_flight") == 0;
    }));
    return s;
  }

  // Waits until the endings moved from `before` by exactly `want`, and
  // fails with what moved instead when they do not within 5 s.
  Scrape ExpectMoved(const Scrape& before, const Moves& want) {
    Scrape now;
    WaitUntil(5s, [&] {
      now = ScrapeMetrics(admin_);
      return Moved(before, now, kEndings) == want;
    });
    EXPECT_EQ(Moved(before, now, kEndings), want);
    return now;
  }

  // Waits until the summary lines of one reason have reported `n`
  // refusals, and checks that they report no more.
  void ExpectRefusalsLogged(uint64_t n, const std::string& one, const std::string& where) {
    WaitUntil(5s, [&] { return RefusalsLogged(server_.LogLines(), one, where) >= n; });
    EXPECT_EQ(RefusalsLogged(server_.LogLines(), one, where), n);
  }

  static inline SlowCases* slow_ = nullptr;
  int port_ = 0;
  int admin_ = 0;
  ServerProcess server_;
};

TEST_F(OutcomeTest, CutOffAtTheWriteLimitCountsAsWriteTimeout) {
  Start({{"HTTP_WRITE_TIMEOUT", "1s"}});
  const Scrape before = Settled();
  HttpClient c(port_);
  c.Send(SlowCases::kSlowList);
  std::optional<std::string> rest = c.RestUntilClosed(5s);
  ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
  EXPECT_EQ(*rest, "");
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(3000ms)) << SlowCases::ServiceThreads();
  const Scrape after = Settled();
  EXPECT_EQ(Moved(before, after, kEndings), Moves({Unanswered(kList, "write_timeout")}));
  ExpectEveryRequestCountedOnce(after);
}

TEST_F(OutcomeTest, ClientLeavingCountsAsClientGoneNotAsAnswered) {
  Start();
  const Scrape before = Settled();
  {
    HttpClient c(port_);
    c.Send(SlowCases::kSlowList);
    SlowCases::WaitForStatements(1);
  }  // the client goes away while its statement runs
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(2000ms)) << SlowCases::ServiceThreads();
  const Scrape after = Settled();
  EXPECT_EQ(Moved(before, after, kEndings), Moves({Unanswered(kList, "client_gone")}));
  EXPECT_EQ(after.Value("tarvelin_client_gone_cancellations_total"),
            before.Value("tarvelin_client_gone_cancellations_total").value_or(-1) + 1);
  ExpectEveryRequestCountedOnce(after);
}

// The stop's last two seconds, while the KILL of the cancelled statement
// finds no database behind a silent network, leave time to read the page.
TEST_F(OutcomeTest, CutOffAtTheShutdownLimitCountsAsShutdown) {
  TcpProxy proxy(std::stoi(TestDb::Get().port));
  Start({{"SHUTDOWN_TIMEOUT", "300ms"}, {"DB_PORT", std::to_string(proxy.port())}});
  const Scrape before = Settled();
  HttpClient busy(port_);
  busy.Send(SlowCases::kSlowList);
  SlowCases::WaitForStatements(1);
  proxy.Blackhole(true);
  ASSERT_TRUE(server_.Signal(SIGTERM));
  std::optional<std::string> rest = busy.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the connection outlived the bound";
  EXPECT_EQ(*rest, "");
  const Scrape after = ExpectMoved(before, {Unanswered(kList, "shutdown")});
  ExpectEveryRequestCountedOnce(after);
  EXPECT_EQ(server_.WaitExit(5s), std::optional<int>(0));
  proxy.Blackhole(false);
  SlowCases::KillLeftovers();
}

// Clients in the middle of a request keep their places at the cap, so new
// ones are refused: each is told with a 503 that a browser can read, and
// counted, and the log sums them up.
TEST_F(OutcomeTest, ConnectionsOverTheCapAreRefusedCountedAndLogged) {
  Start({{"HTTP_MAX_CONNECTIONS", "2"}, {"APP_EVENT_LOOPS", "1"}});
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<HttpClient>(port_));
    held.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n");  // the header goes on
  }
  ASSERT_TRUE(WaitUntil(2s, [&] {
    return ScrapeMetrics(admin_).Value("tarvelin_http_connections_open") == 2;
  }));
  const Scrape before = ScrapeMetrics(admin_);
  constexpr int kRefused = 5;
  for (int i = 0; i < kRefused; ++i) {
    HttpClient over(port_);
    HttpResponse r = over.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "503 Service Unavailable");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  ExpectMoved(before, {Refused("connection_cap", kRefused)});
  ExpectRefusalsLogged(kRefused, "connection",
                       "at the connection cap \\(HTTP_MAX_CONNECTIONS=2\\)");
  // The held ones are served when their heads end.
  for (auto& c : held) {
    c->Send("\r\n");
    EXPECT_EQ(c->Read().status, 200);
  }
}

// Requests waiting for their answers hold the budget: the next one gets
// 503 at once, which answers it, and counts as a refusal besides.
TEST_F(OutcomeTest, RequestsOverTheBudgetAreRefusedCountedAndLogged) {
  Start({{"HTTP_MEMORY_BUDGET_MIB", "4"}});
  // Each holds about twice its 600 kB head: three fit in 4 MiB.
  const std::string request = "GET " + kList + "?partner_company_id=1&keyword=" +
                              std::string(600 * 1000, 'k') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(port_));
    waiting.back()->Send(request);
  }
  SlowCases::WaitForStatements(3);
  const Scrape before = ScrapeMetrics(admin_);
  HttpClient refused(port_);
  refused.Send(request);
  EXPECT_EQ(refused.Read().status, 503);
  ExpectMoved(before, {Answered("other", "503"), Refused("memory_budget")});
  ExpectRefusalsLogged(1, "request", "at the memory budget \\(HTTP_MEMORY_BUDGET_MIB=4\\)");
  waiting.clear();
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(5000ms)) << SlowCases::ServiceThreads();
}

// With every database connection busy and the queue full, one more request
// fails at once with 500: answered, and refused at the waiter bound.
TEST_F(OutcomeTest, RequestsOverTheWaiterBoundAreRefusedCountedAndLogged) {
  Start({{"DB_MAX_WAITERS", "2"}});
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 25 + 2; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port_));
    slow.back()->Send(SlowCases::kSlowList);
  }
  SlowCases::WaitForStatements(25);
  ASSERT_TRUE(WaitUntil(2s, [&] {
    return ScrapeMetrics(admin_).Value("tarvelin_db_pool_waiting") == 2;
  }));
  const Scrape before = ScrapeMetrics(admin_);
  HttpResponse r = Get(port_, kSummary + "?partner_company_id=2");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("too many requests waiting for a database connection"), std::string::npos)
      << r.body;
  ExpectMoved(before, {Answered(kSummary, "500"), Refused("db_waiters")});
  ExpectRefusalsLogged(1, "request", "at the database waiter bound \\(DB_MAX_WAITERS=2\\)");
  slow.clear();
  EXPECT_TRUE(SlowCases::StatementsGoneWithin(5000ms)) << SlowCases::ServiceThreads();
}

// Bytes read from `fd` within `wait`, without blocking past it.
std::string ReadAvailable(int fd, std::chrono::milliseconds wait) {
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    wait = 0ms;
  }
  return out;
}

// Lines that an unread standard error cost are counted on the page, and
// the log's own lines about them, once it is read again, add up to as many.
TEST_F(OutcomeTest, DroppedLogLinesAreCounted) {
  server_.PipeStderr();
  Start();
  {
    HttpClient flood(port_);
    const std::string pad(1500, 'p');
    for (int i = 0; i < 3000; ++i) {
      ASSERT_EQ(flood.Do("GET", "/flood/" + std::to_string(i) + "/" + pad).status, 404);
    }
  }
  const double dropped =
      ScrapeMetrics(admin_).Value("tarvelin_log_lines_dropped_total").value_or(0);
  ASSERT_GT(dropped, 0);
  static const std::regex kNotice(R"(log: (\d+) lines? dropped: standard error is not keeping up)");
  double reported = 0;
  std::string text;
  WaitUntil(10s, [&] {
    text += ReadAvailable(server_.StderrPipe(), 10ms);
    reported = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), kNotice), end; it != end; ++it) {
      reported += std::stod((*it)[1]);
    }
    return reported >= dropped;
  });
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(ScrapeMetrics(admin_).Value("tarvelin_log_lines_dropped_total"), dropped);
}

// The page names the build that the admin port's start-up line names.
TEST_F(OutcomeTest, BuildInfoNamesTheBuild) {
  Start();
  static const std::regex kStarted(R"(admin listening on \S+, tarvelin (\S+) \(commit (\S+)\)$)");
  std::smatch m;
  std::string version, commit;
  for (const std::string& line : server_.LogLines()) {
    if (std::regex_search(line, m, kStarted)) {
      version = m[1];
      commit = m[2];
    }
  }
  ASSERT_FALSE(version.empty()) << "no start-up line for the admin port";
  const Scrape s = ScrapeMetrics(admin_);
  EXPECT_EQ(s.types.at("tarvelin_build_info"), "gauge");
  EXPECT_EQ(s.Family("tarvelin_build_info"),
            (Moves{{{"tarvelin_build_info", {{"version", version}, {"commit", commit}}}, 1}}));
}

}  // namespace
}  // namespace tarvelin::testing
