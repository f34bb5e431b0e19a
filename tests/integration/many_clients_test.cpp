// The HTTP front with many clients at once: thousands of idle kept-alive
// connections cost little memory and do not stop others being served, and
// a crowd of clients that send their headers slowly does not delay a
// client that sends a whole request.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


constexpr char kHealth[] = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Client connections closed on destruction.
class Sockets {
 public:
  Sockets() = default;
  ~Sockets() { CloseAll(); }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  void Add(int fd) { fds_.push_back(fd); }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  const std::vector<int>& fds() const { return fds_; }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Starts the service with `changes` to the test settings.
void Start(ServerProcess& server, int port, const std::map<std::string, std::string>& changes) {
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  for (const auto& [k, v] : changes) env[k] = v;
  server.StartServing(env, port);
}

// Waits until the service holds at most `limit` descriptors.
bool DescriptorsFallTo(const ServerProcess& server, size_t limit,
                       std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (server.OpenDescriptors() > limit) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ManyClientsTest, TenThousandIdleKeepAliveConnections) {
  constexpr size_t kIdle = 10000;
  const size_t limit = RaiseDescriptorLimit();
  if (limit < kIdle + 500) {
    GTEST_SKIP() << "the descriptor hard limit (" << limit << ") is below " << kIdle + 500
                 << ", too few for " << kIdle << " client connections";
  }
  const int port = FreePort();
  ServerProcess server;
  // Kept-alive connections must outlive the test, however slow the machine.
  Start(server, port, {{"HTTP_IDLE_TIMEOUT", "5m"}});
  const std::string list = "/api/reports/cases/list?partner_company_id=9201";
  ASSERT_EQ(Get(port, list).status, 200);
  // Connections already made and gone, so that what follows measures held
  // connections and not the allocator's first growth.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Get(port, "/health").status, 200);
  ASSERT_TRUE(WaitUntil(5s, [&] { return ConnectionsHeldBy(port) == 0; }))
      << ConnectionsHeldBy(port) << " of them still open";
  const size_t rss_before = server.ResidentKiB();
  const size_t fds_before = server.OpenDescriptors();

  // Each connection makes one request and stays open. A batch is connected
  // and sent before its answers are read, so the service holds the whole
  // batch at once.
  Sockets idle;
  std::vector<std::string> bufs(kIdle);
  size_t answered = 0;
  constexpr size_t kBatch = 500;
  for (size_t first = 0; first < kIdle; first += kBatch) {
    for (size_t i = first; i < first + kBatch; ++i) {
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      idle.Add(fd);
      ASSERT_TRUE(SendAll(fd, kHealth));
    }
    for (size_t i = first; i < first + kBatch; ++i) {
      const std::optional<Answer> a = TryReadAnswer(idle.fds()[i], bufs[i], 10s);
      if (a && a->status == 200) ++answered;
    }
  }
  EXPECT_EQ(answered, kIdle);
  const size_t rss_held = server.ResidentKiB();
  const size_t fds_held = server.OpenDescriptors();
  EXPECT_GE(fds_held, fds_before + kIdle) << "the service does not hold every connection";

  // Others are still served, on routes with and without the database.
  const auto start = Clock::now();
  EXPECT_EQ(Get(port, "/health").status, 200);
  const HttpResponse l = Get(port, list);
  EXPECT_EQ(l.status, 200) << l.body;
  EXPECT_LT(Clock::now() - start, 2s);

  // None was closed, and each still takes a request: every 50th is tried.
  std::vector<pollfd> fds;
  for (int fd : idle.fds()) fds.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0) << "the service closed idle connections";
  for (size_t i = 0; i < kIdle; i += 50) {
    std::optional<Answer> a;
    if (SendAll(idle.fds()[i], kHealth)) a = TryReadAnswer(idle.fds()[i], bufs[i], 5s);
    EXPECT_TRUE(a && a->status == 200) << "connection " << i;
    if (!a) break;
  }

  const double per_connection =
      (static_cast<double>(rss_held) - static_cast<double>(rss_before)) / kIdle;
  RecordProperty("rss_before_kib", static_cast<int>(rss_before));
  RecordProperty("rss_held_kib", static_cast<int>(rss_held));
  RecordProperty("bytes_per_idle_connection", static_cast<int>(per_connection * 1024));
  std::printf("resident memory %zu KiB before, %zu KiB with %zu idle connections: "
              "%.1f KiB per idle connection\n",
              rss_before, rss_held, kIdle, per_connection);
  if (kMeasure) {
    EXPECT_LE(per_connection, 32.0);
  }

  // Closing them gives every descriptor back.
  idle.CloseAll();
  EXPECT_TRUE(DescriptorsFallTo(server, fds_before, 5s))
      << server.OpenDescriptors() << " descriptors, " << fds_before << " before";
}

TEST(ManyClientsTest, SlowHeaderClientsDoNotDelayOthers) {
  constexpr size_t kSlow = 1000;
  constexpr int kRequests = 200;
  constexpr auto kHeaderTimeout = 5s;
  RaiseDescriptorLimit();
  const int port = FreePort();
  ServerProcess server;
  Start(server, port, {{"HTTP_READ_HEADER_TIMEOUT", "5s"}});

  // Each sends the start of a head. Half then stall; the other half trickle
  // one more byte of a header every 100ms from a single thread.
  Sockets slow;
  std::vector<Clock::time_point> began;
  for (size_t i = 0; i < kSlow; ++i) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    slow.Add(fd);
    began.push_back(Clock::now());
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (size_t i = 0; i < slow.size(); i += 2) {
        ::send(slow.fds()[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<Clock::duration> latencies;
  HttpClient normal(port);
  for (int i = 0; i < kRequests; ++i) {
    const auto t = Clock::now();
    const HttpResponse r = normal.Do("GET", "/health");
    latencies.push_back(Clock::now() - t);
    EXPECT_EQ(r.status, 200) << "request " << i;
    if (r.status != 200) break;
  }
  std::sort(latencies.begin(), latencies.end());
  // Nearest rank: the 198th of 200.
  const auto p99 = latencies[(latencies.size() * 99 + 99) / 100 - 1];
  const auto p99_us = std::chrono::duration_cast<std::chrono::microseconds>(p99).count();
  const auto p50_us =
      std::chrono::duration_cast<std::chrono::microseconds>(latencies[latencies.size() / 2])
          .count();
  RecordProperty("p50_us", static_cast<int>(p50_us));
  RecordProperty("p99_us", static_cast<int>(p99_us));
  std::printf("beside %zu slow clients: p50 %.2f ms, p99 %.2f ms over %d requests\n", kSlow,
              p50_us / 1000.0, p99_us / 1000.0, kRequests);
  if (kMeasure) {
    EXPECT_LE(p99, 50ms);
  }

  // Trickling does not buy time: every slow client is cut off once its
  // head's time is up, counted from its first bytes, and gets no answer
  // but at most a timeout status.
  const std::vector<Closing> ends = WaitClosed(slow.fds(), began.back() + kHeaderTimeout + 3s);
  stop = true;
  trickle.join();
  ASSERT_EQ(latencies.size(), static_cast<size_t>(kRequests));
  for (size_t i = 0; i < kSlow; ++i) {
    if (!ends[i].received.empty()) {
      EXPECT_EQ(ends[i].received.rfind("HTTP/1.1 408 ", 0), 0u) << ends[i].received;
    }
    ASSERT_TRUE(ends[i].closed_at.has_value())
        << "slow client " << i << " still connected " << (kHeaderTimeout + 3s).count()
        << "s after it began";
    const auto after = *ends[i].closed_at - began[i];
    EXPECT_GE(after, kHeaderTimeout - 200ms) << "slow client " << i;
    EXPECT_LE(after, kHeaderTimeout + 2s) << "slow client " << i;
  }
}

}  // namespace
}  // namespace tarvelin::testing
