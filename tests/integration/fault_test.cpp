// The service under load while the database crashes, hangs or drops off the
// network: every request still ends within the configured limits with an
// honest answer, health never depends on the database, and once it is back
// the service recovers by itself without leaking descriptors or server-side
// connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tcp_proxy.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPartner = 9101;  // this file's rows; case ids are 910100 + n
constexpr int kRows = 30;
constexpr char kInternalMessage[] = "เกิดข้อผิดพลาดภายในระบบ";

// The routes the load mixes, with the causes a database failure may give.
struct Route {
  std::string target;
  std::vector<std::string> causes;  // empty: must never fail
};

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"/api/reports/cases/list?partner_company_id=" + std::to_string(kPartner) + "&limit=7",
       {"count cases: ", "query cases: "}},
      {"/api/reports/cases/summary?partner_company_id=" + std::to_string(kPartner),
       {"summary total: ", "summary completed: ", "summary canceled: "}},
      {"/health", {}},
  };
  return routes;
}

std::string Request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

bool HealthBody(const std::string& body) {
  static const std::regex ok(
      R"re(\{"message":"ok","ok":true,"time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}\n)re");
  return std::regex_match(body, ok);
}

// The cause of a database failure answer, or nullopt when the body is not
// exactly such an answer.
std::optional<std::string> FailureCause(const std::string& body) {
  static const std::regex failure(std::string(R"re(\{"error":"(.+)","message":")re") +
                                  kInternalMessage + R"re(","ok":false\}\n)re");
  std::smatch m;
  if (!std::regex_match(body, m, failure)) return std::nullopt;
  return m[1];
}

// Server-side connections of the service's database user.
size_t ServiceConnections() {
  FixtureDb db(TestDb::Get().name);
  const auto n = db.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                           TestDb::Get().user + "'");
  return n.empty() ? 0 : std::stoul(n[0]);
}

// What a settled service holds: its descriptors and its database
// connections. Every descriptor beyond the fixed ones is a client or a
// database connection, so with no clients left the difference is fixed.
struct Footprint {
  size_t descriptors = 0;
  size_t connections = 0;
  size_t Fixed() const { return descriptors - connections; }
};

Footprint Measure(const ServerProcess& server) {
  // Read twice and kept only when equal, so a connection caught half open
  // or half closed does not count.
  for (;;) {
    Footprint a{server.OpenDescriptors(), ServiceConnections()};
    std::this_thread::sleep_for(100ms);
    Footprint b{server.OpenDescriptors(), ServiceConnections()};
    if (a.descriptors == b.descriptors && a.connections == b.connections) return b;
  }
}

// Waits until the service is back at `base` or below: no descriptor beyond
// the fixed ones and the pool's, and no more database connections than it
// kept idle before. Returns how long that took, or nullopt.
std::optional<std::chrono::milliseconds> SettlesTo(const ServerProcess& server,
                                                   const Footprint& base,
                                                   std::chrono::milliseconds limit,
                                                   Footprint& last) {
  const auto start = Clock::now();
  for (;;) {
    last = Measure(server);
    if (last.Fixed() == base.Fixed() && last.connections <= base.connections) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
}

long long Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string Describe(const Footprint& f) {
  return std::to_string(f.descriptors) + " descriptors, " + std::to_string(f.connections) +
         " database connections";
}

// A database brought back, whatever a failed test left it as.
void EnsureDatabaseRuns() {
  const std::string ctl = "'" + TestDb::Get().ctl + "'";
  // Best effort: a test that finds the server down fails on its own.
  [[maybe_unused]] const int status =
      std::system((ctl + " thaw >/dev/null 2>&1; " + ctl + " start >/dev/null 2>&1").c_str());
}

// One request of the load and what came of it.
struct Sample {
  size_t route = 0;
  Clock::time_point sent, done;
  int status = 0;      // 0: no answer (connection closed or timed out)
  bool valid = false;  // an exact success, or a failure with a right cause
  std::string detail;  // for invalid ones
};

// Clients that loop over the routes on kept-alive connections until
// stopped, opening a new connection whenever one ends, and check every
// answer against the expected successes.
class Load {
 public:
  Load(int port, int clients, std::vector<std::string> expected)
      : port_(port), expected_(std::move(expected)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Client(i); });
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const std::vector<Sample>& samples() const { return samples_; }

 private:
  void Client(int id) {
    std::vector<Sample> mine;
    int fd = -1;
    std::string buf;
    for (size_t n = static_cast<size_t>(id); !stop_; ++n) {
      if (fd < 0) {
        fd = ConnectLoopback(port_);
        buf.clear();
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
      }
      Sample s;
      s.route = n % Routes().size();
      s.sent = Clock::now();
      std::optional<Answer> a;
      if (SendAll(fd, Request(Routes()[s.route].target))) a = TryReadAnswer(fd, buf, 10s);
      s.done = Clock::now();
      if (a) {
        s.status = a->status;
        Check(s, *a);
      } else {
        s.detail = "connection closed without an answer";
      }
      if (!a || a->head.find("Connection: close") != std::string::npos) {
        ::close(fd);
        fd = -1;
      }
      mine.push_back(std::move(s));
      // A little pause: the load should stress the service, not starve the
      // restarting database of CPU.
      std::this_thread::sleep_for(2ms);
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), std::make_move_iterator(mine.begin()),
                    std::make_move_iterator(mine.end()));
  }

  void Check(Sample& s, const Answer& a) const {
    const Route& r = Routes()[s.route];
    if (r.causes.empty()) {
      s.valid = a.status == 200 && HealthBody(a.body);
    } else if (a.status == 200) {
      s.valid = a.body == expected_[s.route];
    } else if (a.status == 500) {
      const std::optional<std::string> cause = FailureCause(a.body);
      s.valid = cause && std::any_of(r.causes.begin(), r.causes.end(),
                                     [&](const auto& p) { return cause->rfind(p, 0) == 0; });
    }
    if (!s.valid) s.detail = a.head + a.body;
  }

  const int port_;
  const std::vector<std::string> expected_;  // 200 bodies by route
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Sample> samples_;
};

class DatabaseFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FixtureDb db(TestDb::Get().name);
    db.Exec("DELETE FROM service_cases WHERE partner_company_id = " + std::to_string(kPartner));
    std::string sql =
        "INSERT INTO service_cases (case_id, partner_company_id, case_no, reported_at, status, "
        "case_service_code, customer_name, customer_phone, vehicle_label, partner_ref) VALUES ";
    static const char* const kStatus[] = {"completed", "canceled", "pending"};
    for (int i = 1; i <= kRows; ++i) {
      if (i > 1) sql += ", ";
      char row[256];
      std::snprintf(row, sizeof row,
                    "(%d, %d, 'F-%02d', '2024-04-%02d 10:00:00', '%s', 'TOW', 'ลูกค้า %d', "
                    "'08100000%02d', 'Van %d', 'R-%d')",
                    kPartner * 100 + i, kPartner, i, i, kStatus[i % 3], i, i, i, i);
      sql += row;
    }
    db.Exec(sql);
  }

  static void TearDownTestSuite() {
    EnsureDatabaseRuns();
    FixtureDb db(TestDb::Get().name);
    db.Exec("DELETE FROM service_cases WHERE partner_company_id = " + std::to_string(kPartner));
  }

  void TearDown() override { EnsureDatabaseRuns(); }

  // Starts the service with `changes` to the test settings.
  void Start(const std::map<std::string, std::string>& changes) {
    port_ = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port_));
    for (const auto& [k, v] : changes) env[k] = v;
    server_.StartServing(env, port_);
  }

  // The success body of every route while the database is well (health's
  // varies with the clock and is checked by shape).
  std::vector<std::string> ExpectedBodies() {
    std::vector<std::string> bodies;
    for (const Route& r : Routes()) {
      const HttpResponse res = Get(port_, r.target);
      EXPECT_EQ(res.status, 200) << r.target << "\n" << res.body;
      bodies.push_back(r.causes.empty() ? "" : res.body);
    }
    EXPECT_NE(bodies[0].find("\"total\":" + std::to_string(kRows)), std::string::npos) << bodies[0];
    return bodies;
  }

  // Runs the load for `warm` and stops it: the pool then holds what it
  // keeps idle after a busy spell, which is what it should return to.
  Footprint Baseline(const std::vector<std::string>& expected, int clients,
                     std::chrono::milliseconds warm) {
    {
      Load load(port_, clients, expected);
      std::this_thread::sleep_for(warm);
      load.Stop();
      for (const Sample& s : load.samples()) {
        EXPECT_EQ(s.status, 200) << s.detail;
        if (s.status != 200) break;
      }
    }
    // The clients are gone; so must their connections be before anything is
    // measured.
    EXPECT_TRUE(WaitUntil(5s, [&] { return ConnectionsHeldBy(port_) == 0; }))
        << ConnectionsHeldBy(port_) << " client connections still open";
    return Measure(server_);
  }

  void ExpectSettles(const Footprint& base) {
    Footprint last;
    const auto took = SettlesTo(server_, base, 5s, last);
    EXPECT_TRUE(took.has_value()) << "baseline " << Describe(base) << "; still " << Describe(last);
    if (took) {
      RecordProperty("settle_ms", static_cast<int>(took->count()));
      std::printf("back to %s within %lldms\n", Describe(base).c_str(),
                  static_cast<long long>(took->count()));
    }
  }

  int port_ = 0;
  ServerProcess server_;
};

// The server crashes and comes back while clients loop: every request gets
// an exact answer or a 500 with a database cause, none is left unanswered,
// and a second after the restart every request succeeds again.
TEST_F(DatabaseFaultTest, KilledAndRestartedUnderLoad) {
  constexpr int kClients = 50;
  Start({{"DB_CONNECT_TIMEOUT", "1s"}, {"HTTP_WRITE_TIMEOUT", "3s"}});
  const std::vector<std::string> expected = ExpectedBodies();
  const Footprint base = Baseline(expected, kClients, 1000ms);

  Load load(port_, kClients, expected);
  std::this_thread::sleep_for(1000ms);
  const auto killing = Clock::now();
  DbCtl("kill");
  std::this_thread::sleep_for(1000ms);
  DbCtl("start");
  const auto back = Clock::now();
  std::this_thread::sleep_for(2500ms);
  load.Stop();

  size_t failures = 0, late = 0, invalid = 0;
  auto last_failure = back;
  for (const Sample& s : load.samples()) {
    if (!s.valid && ++invalid <= 5) {
      ADD_FAILURE() << Routes()[s.route].target << " sent " << Millis(s.sent - killing)
                    << "ms and ended " << Millis(s.done - killing)
                    << "ms after the kill (database back at " << Millis(back - killing) << "ms):\n"
                    << s.detail;
    }
    if (s.done < killing) {
      EXPECT_EQ(s.status, 200) << "before the kill: " << s.detail;
    }
    if (s.status != 200) {
      ++failures;
      last_failure = std::max(last_failure, s.done);
    }
    if (s.sent >= back + 1s) {
      ++late;
      EXPECT_EQ(s.status, 200) << "sent more than 1s after the database was back:\n" << s.detail;
    }
  }
  EXPECT_EQ(invalid, 0u);
  // The outage was seen, and the time after it had requests to judge.
  EXPECT_GT(failures, 0u) << "no request failed while the database was down";
  EXPECT_GE(late, 100u);
  const long long recovered = Millis(last_failure - back);
  RecordProperty("requests", static_cast<int>(load.samples().size()));
  RecordProperty("failed_requests", static_cast<int>(failures));
  RecordProperty("last_failure_after_restart_ms", static_cast<int>(recovered));
  std::printf("%zu requests, %zu failed while down; last failure %lldms after the restart\n",
              load.samples().size(), failures, recovered);

  ExpectSettles(base);
}

// A database that stops answering without closing anything: the server
// process frozen, or the network between service and database gone silent.
struct Stall {
  const char* name;
  bool through_proxy;
};

void PrintTo(const Stall& s, std::ostream* os) { *os << s.name; }

class StalledDatabaseTest : public DatabaseFaultTest, public ::testing::WithParamInterface<Stall> {
 protected:
  void SetUp() override {
    if (GetParam().through_proxy) {
      proxy_ = std::make_unique<TcpProxy>(std::stoi(TestDb::Get().port));
    }
  }

  void TearDown() override {
    if (stalled_) Resume();
    DatabaseFaultTest::TearDown();
  }

  void StartService() {
    // A connection attempt outlasts the answer's time, so whatever step a
    // request is stuck in (statement, connect, queue) the answer's time
    // ends it.
    std::map<std::string, std::string> env = {{"HTTP_WRITE_TIMEOUT", "2s"},
                                              {"DB_CONNECT_TIMEOUT", "5s"}};
    if (proxy_) env["DB_PORT"] = std::to_string(proxy_->port());
    Start(env);
  }

  void Halt() {
    stalled_ = true;
    if (proxy_) {
      proxy_->Blackhole(true);
    } else {
      DbCtl("freeze");
    }
  }

  void Resume() {
    stalled_ = false;
    if (proxy_) {
      proxy_->Blackhole(false);
    } else {
      DbCtl("thaw");
    }
  }

  std::unique_ptr<TcpProxy> proxy_;
  bool stalled_ = false;
};

// Health on one kept-alive connection every 50ms until stopped; every
// answer must be a 200 within a second.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : thread_([this, port] {
          int fd = ConnectLoopback(port);
          std::string buf;
          while (!stop_) {
            std::optional<Answer> a;
            if (SendAll(fd, Request("/health"))) a = TryReadAnswer(fd, buf, 1s);
            ++count_;
            if (!a || a->status != 200 || !HealthBody(a->body)) {
              ++bad_;
              ::close(fd);
              fd = ConnectLoopback(port);
              buf.clear();
            }
            std::this_thread::sleep_for(50ms);
          }
          ::close(fd);
        }) {}
  ~HealthProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int count() const { return count_; }
  int bad() const { return bad_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0}, bad_{0};
  std::thread thread_;
};

TEST_P(StalledDatabaseTest, RequestsEndAtTheAnswerLimitAndTheServiceRecovers) {
  // More requests than the pool has connections: some are stuck on a
  // statement over a pooled connection, some on opening one, some in the
  // queue.
  constexpr int kStuck = 30;
  constexpr auto kWriteTimeout = 2000ms;
  StartService();
  const std::vector<std::string> expected = ExpectedBodies();
  const Footprint base = Baseline(expected, kStuck, 700ms);
  HealthProbe health(port_);

  Halt();
  std::vector<int> stuck;
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(ConnectLoopback(port_));
    sent.push_back(Clock::now());
    ASSERT_GE(stuck.back(), 0);
    ASSERT_TRUE(SendAll(stuck.back(), Request(Routes()[i % 2].target)));
  }
  // Each is closed without an answer once its time is up, not before.
  const std::vector<Closing> ends = WaitClosed(stuck, Clock::now() + kWriteTimeout + 3s);
  for (int fd : stuck) ::close(fd);
  auto first_close = Clock::duration::max(), last_close = Clock::duration::min();
  for (int i = 0; i < kStuck; ++i) {
    EXPECT_EQ(ends[i].received, "");
    ASSERT_TRUE(ends[i].closed_at.has_value()) << "a stuck request's connection stayed open";
    const auto after = *ends[i].closed_at - sent[i];
    EXPECT_GE(after, kWriteTimeout - 100ms);
    EXPECT_LE(after, kWriteTimeout + 1500ms);
    first_close = std::min(first_close, after);
    last_close = std::max(last_close, after);
  }
  std::printf("%s: %d stuck requests closed without an answer after %lld to %lldms\n",
              GetParam().name, kStuck, Millis(first_close), Millis(last_close));

  Resume();
  const auto resumed = Clock::now();
  // New requests succeed again within a few seconds.
  std::optional<Clock::duration> recovered;
  while (!recovered && Clock::now() - resumed < 8s) {
    const int fd = ConnectLoopback(port_);
    std::string buf;
    std::optional<Answer> a;
    if (SendAll(fd, Request(Routes()[0].target))) a = TryReadAnswer(fd, buf, 3s);
    ::close(fd);
    if (a && a->status == 200 && a->body == expected[0]) {
      recovered = Clock::now() - resumed;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(recovered.has_value()) << "no success within 8s of the database's return";
  EXPECT_LE(*recovered, 3s);
  RecordProperty("recovered_ms", static_cast<int>(Millis(*recovered)));
  std::printf("%s: first success %lldms after the database's return\n", GetParam().name,
              Millis(*recovered));

  // A busy spell as large as the stuck one is served in full again.
  {
    Load load(port_, kStuck, expected);
    std::this_thread::sleep_for(700ms);
    load.Stop();
    size_t bad = 0;
    for (const Sample& s : load.samples()) {
      if (s.status != 200 && ++bad <= 3) ADD_FAILURE() << s.detail;
    }
  }
  health.Stop();
  EXPECT_EQ(health.bad(), 0) << "of " << health.count() << " health checks";
  EXPECT_GT(health.count(), 20);
  ExpectSettles(base);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDatabaseTest,
                         ::testing::Values(Stall{"FrozenServer", false},
                                           Stall{"BlackholedLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin::testing
