// The admin listener as an orchestrator and a scraper use it: probes, and
// the metrics page read back through a parser of the text format, checked
// against a known mix of requests on the public port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "scrape.h"
#include "tcp_proxy.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// Every histogram: buckets in rising order of "le", counts never falling,
// +Inf last and equal to _count, and a _sum that the buckets' bounds allow:
// each observation lies above the bound of the bucket before its own and at
// most at its own.
void ExpectHistogramsWellFormed(const Scrape& s) {
  for (const auto& [family, type] : s.types) {
    if (type != "histogram") continue;
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
    for (const MetricSample& x : s.samples) {
      if (x.name != family + "_bucket") continue;
      auto labels = x.labels;
      const std::string le = labels["le"];
      labels.erase("le");
      series[labels].push_back({le == "+Inf" ? INFINITY : std::stod(le), x.value});
    }
    EXPECT_FALSE(series.empty()) << family;
    for (const auto& [labels, buckets] : series) {
      SCOPED_TRACE(family);
      for (size_t i = 1; i < buckets.size(); ++i) {
        EXPECT_LT(buckets[i - 1].first, buckets[i].first);
        EXPECT_LE(buckets[i - 1].second, buckets[i].second);
      }
      EXPECT_TRUE(std::isinf(buckets.back().first));
      EXPECT_EQ(s.Value(family + "_count", labels), buckets.back().second);
      const std::optional<double> sum = s.Value(family + "_sum", labels);
      ASSERT_TRUE(sum.has_value());
      double least = 0, most = 0, below = 0, lower_bound = 0;
      for (const auto& [le, cumulative] : buckets) {
        const double n = cumulative - below;
        least += n * lower_bound;
        if (n > 0) most += n * le;
        below = cumulative;
        lower_bound = le;
      }
      EXPECT_GE(*sum, least * (1 - 1e-9));
      EXPECT_LE(*sum, most * (1 + 1e-9));
    }
  }
}

class AdminTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> changes = {}) {
    port_ = FreePort();
    admin_ = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port_));
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_);
    for (const auto& [k, v] : changes) env[k] = v;
    server_.StartServing(env, port_);
    ASSERT_TRUE(WaitUntil(2s, [&] { return Get(admin_, "/live").status == 200; }));
  }

  Scrape Metrics() { return ScrapeMetrics(admin_); }

  // A scrape once no request is in flight: a request is counted once its
  // answer is written, which may be just after its client has read it.
  Scrape SettledMetrics() {
    Scrape s;
    EXPECT_TRUE(WaitUntil(2s, [&] {
      s = Metrics();
      return s.Value("tarvelin_http_requests_in_flight") == 0;
    }));
    return s;
  }

  int port_ = 0;
  int admin_ = 0;
  ServerProcess server_;
};

const std::string kList = "/api/reports/cases/list";
const std::string kSummary = "/api/reports/cases/summary";

TEST_F(AdminTest, MetricsCountAKnownMixOfRequests) {
  Start();
  const Scrape before = SettledMetrics();
  HttpClient c(port_);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Do("GET", "/health").status, 200);
  ASSERT_EQ(c.Do("GET", kList + "?partner_company_id=987654").status, 200);
  ASSERT_EQ(c.Do("GET", kList + "?partner_company_id=987654&page=2").status, 200);
  ASSERT_EQ(c.Do("GET", kList + "?partner_company_id=abc").status, 400);
  ASSERT_EQ(c.Do("GET", kSummary + "?partner_company_id=987654").status, 200);
  ASSERT_EQ(c.Do("OPTIONS", "/health").status, 204);
  // Unknown paths, however odd, count under one label.
  ASSERT_EQ(c.Do("GET", "/nowhere").status, 404);
  ASSERT_EQ(c.Do("GET", "/qzx%0Ajunk").status, 404);

  const Scrape first = SettledMetrics();
  ExpectHistogramsWellFormed(first);
  const std::map<std::string, std::string> want_types = {
      {"tarvelin_http_requests_total", "counter"},
      {"tarvelin_http_request_duration_seconds", "histogram"},
      {"tarvelin_http_requests_in_flight", "gauge"},
      {"tarvelin_http_connections_open", "gauge"},
      {"tarvelin_client_gone_cancellations_total", "counter"},
      {"tarvelin_db_connections_open", "gauge"},
      {"tarvelin_db_connections_idle", "gauge"},
      {"tarvelin_db_connections_in_use", "gauge"},
      {"tarvelin_db_pool_waiting", "gauge"},
      {"tarvelin_db_pool_wait_seconds", "histogram"},
      {"tarvelin_db_connections_opened_total", "counter"},
      {"tarvelin_db_connections_closed_total", "counter"},
      {"tarvelin_db_statement_errors_total", "counter"},
      {"process_cpu_seconds_total", "counter"},
      {"process_start_time_seconds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  for (const auto& [name, type] : want_types) {
    auto it = first.types.find(name);
    ASSERT_NE(it, first.types.end()) << name;
    EXPECT_EQ(it->second, type) << name;
  }
  auto requests = [](const Scrape& s, const std::string& route, const std::string& code) {
    return s.Value("tarvelin_http_requests_total", {{"route", route}, {"code", code}})
        .value_or(0);
  };
  EXPECT_EQ(requests(first, "/health", "200"), 3);
  EXPECT_EQ(requests(first, "/health", "204"), 1);
  EXPECT_EQ(requests(first, kList, "200"), 2);
  EXPECT_EQ(requests(first, kList, "400"), 1);
  EXPECT_EQ(requests(first, kSummary, "200"), 1);
  EXPECT_EQ(requests(first, "other", "404"), 2);
  EXPECT_EQ(first.Value("tarvelin_http_request_duration_seconds_count", {{"route", kList}}), 3);
  const std::set<std::string> routes = {"/health", kList, kSummary, "other"};
  for (const MetricSample& s : first.samples) {
    const auto route = s.labels.find("route");
    if (route != s.labels.end()) {
      EXPECT_EQ(routes.count(route->second), 1u) << route->second;
    }
  }
  EXPECT_EQ(first.Value("tarvelin_http_requests_in_flight"), 0);
  EXPECT_EQ(first.Value("tarvelin_http_connections_open"), 1);  // c, kept alive
  EXPECT_GE(first.Value("tarvelin_db_connections_opened_total").value_or(0), 1);
  EXPECT_EQ(first.Value("tarvelin_db_statement_errors_total"), 0);
  // Each answer that read the table waited for a database connection at
  // least once, even if not at all, however many statements it sent: the
  // two list pages and the summary.
  const auto pool_waits = [](const Scrape& s) {
    return s.Value("tarvelin_db_pool_wait_seconds_count").value_or(-1);
  };
  EXPECT_GE(pool_waits(before), 0);
  EXPECT_GE(pool_waits(first), pool_waits(before) + 3);
  EXPECT_LE(first.Value("tarvelin_db_connections_idle"), first.Value("tarvelin_db_connections_open"));
  EXPECT_GT(first.Value("process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(first.Value("process_open_fds").value_or(0), 3);
  const double now = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = first.Value("process_start_time_seconds").value_or(0);
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now + 1);

  // Counters only grow; two more health checks add exactly two, and one
  // more summary waits for a connection again.
  ASSERT_EQ(c.Do("GET", "/health").status, 200);
  ASSERT_EQ(c.Do("GET", "/health").status, 200);
  ASSERT_EQ(c.Do("GET", kSummary + "?partner_company_id=987654").status, 200);
  const Scrape second = SettledMetrics();
  ExpectHistogramsWellFormed(second);
  EXPECT_EQ(requests(second, "/health", "200"), 5);
  EXPECT_GE(pool_waits(second), pool_waits(first) + 1);
  for (const MetricSample& s : first.samples) {
    const std::string family = FamilyOf(s.name, first.types);
    const bool counts = first.types.at(family) == "counter" ||
                        (first.types.at(family) == "histogram" && s.name != family + "_sum");
    if (!counts) continue;
    EXPECT_GE(second.Value(s.name, s.labels).value_or(-1), s.value) << s.name;
  }
}

TEST_F(AdminTest, ProbesAnswerAndAreNotLogged) {
  Start();
  HttpResponse live = Get(admin_, "/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live\n");
  HttpResponse ready = Get(admin_, "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(Get(admin_, "/nope").status, 404);
  // The public port does not serve the admin routes.
  EXPECT_EQ(Get(port_, "/metrics").status, 404);

  // Only the public requests have log lines: the start-up lines, the
  // /metrics 404 above and the marker below, once its line is there.
  ASSERT_EQ(Get(port_, "/health?marker").status, 200);
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitUntil(2s, [&] {
    lines = server_.LogLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" /health ") != std::string::npos;
    });
  })) << "no line for the marker";
  size_t requests = 0;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("/live"), std::string::npos) << l;
    EXPECT_EQ(l.find("/ready"), std::string::npos) << l;
    if (l.find(" /metrics ") != std::string::npos || l.find(" /health ") != std::string::npos) ++requests;
  }
  EXPECT_EQ(requests, 2u);
}

TEST_F(AdminTest, ReadyFollowsTheDatabase) {
  TcpProxy proxy(std::stoi(TestDb::Get().port));
  Start({{"DB_PORT", std::to_string(proxy.port())}, {"DB_CONNECT_TIMEOUT", "500ms"}});
  EXPECT_EQ(Get(admin_, "/ready").status, 200);
  proxy.Blackhole(true);
  // The cached answer holds for a few seconds; then the silent database
  // shows, and every probe answers within its own short bound.
  ASSERT_TRUE(WaitUntil(8s, [&] {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = Get(admin_, "/ready");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    return r.status == 503 && r.body.rfind("not ready: ", 0) == 0;
  }));
  proxy.Blackhole(false);
  EXPECT_TRUE(WaitUntil(5s, [&] { return Get(admin_, "/ready").status == 200; }));
}

// Admin connections cannot take every descriptor: past a few, more are
// refused at once (kept-alive idle ones give way, as on the public port;
// these are in the middle of a request), the public port serves on, and a
// closed one makes room.
TEST_F(AdminTest, AdminConnectionsAreCapped) {
  Start();
  constexpr size_t kCap = 16;
  std::vector<std::unique_ptr<HttpClient>> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<HttpClient>(admin_));
    held.back()->Send("GET /live HTTP/1.1\r\nHost: x\r\n");  // the header goes on
  }
  ASSERT_TRUE(WaitUntil(2s, [&] { return Get(admin_, "/live").status == 503; }));
  EXPECT_EQ(Get(port_, "/health").status, 200);

  held.back()->Close();
  EXPECT_TRUE(WaitUntil(2s, [&] { return Get(admin_, "/live").status == 200; }));
}

}  // namespace
}  // namespace tarvelin::testing
