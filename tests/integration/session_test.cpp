// The HTTP front in-process, with handlers of the test's own: what a
// connection does when its handler fails or outlives its time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harness.h"
#include "front/http_server.h"

namespace tarvelin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One server on event loops of its own (two unless told), stopped when the
// test ends. Its metrics know the route "/fine".
class InProcessServer {
 public:
  InProcessServer(front::Handler handler, front::HttpLimits limits, unsigned loops = 2)
      : loops_(loops), server_(loops_, std::move(handler), limits, metrics_), port_(FreePort()) {
    thread_ = std::thread([this] {
      served_ = server_.ListenAndServe("", std::to_string(port_));
      done_ = true;
    });
    for (int i = 0; i < 200; ++i) {
      const int fd = ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not start listening";
  }
  ~InProcessServer() {
    ioc_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // Starts a graceful stop, as the service does on SIGTERM.
  void Shutdown(std::chrono::milliseconds grace) {
    asio::post(ioc_, [this, grace] { server_.Shutdown(grace); });
  }
  // True once serving has ended; `ok` tells whether it ended well.
  bool Done(bool* ok = nullptr) const {
    if (!done_) return false;
    if (ok != nullptr) *ok = served_.ok();
    return true;
  }

  // Waits up to 2 s until `n` requests are in progress.
  bool HasInFlight(int n) const {
    return WaitUntil(2s, [&] { return Figures().in_flight == n; });
  }

  front::HttpFigures Figures() const { return metrics_.Figures(); }
  size_t OpenConnections() const { return server_.state().open_connections(); }

 private:
  // Declared before the loops: sessions a loop destroys at its end still
  // count their requests.
  front::HttpMetrics metrics_{{"/fine"}};
  front::EventLoops loops_;
  asio::io_context& ioc_ = loops_.First();
  front::HttpServer server_;
  int port_;
  std::thread thread_;
  Status served_;
  std::atomic<bool> done_{false};
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SessionTest, HandlerThatThrowsEndsOnlyItsOwnConnection) {
  InProcessServer server(
      [](front::Request& req, front::Response& res) -> asio::awaitable<void> {
        if (req.path == "/throw") {
          // Long enough for the connection's watch to be waiting.
          co_await Sleep(50ms);
          throw std::runtime_error("handler failed");
        }
        res.body = "fine";
      },
      front::HttpLimits{});
  for (int i = 0; i < 3; ++i) {
    HttpClient failing(server.port());
    failing.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<std::string> rest = failing.RestUntilClosed(2s);
    ASSERT_TRUE(rest.has_value()) << "the failed connection stayed open";
    EXPECT_EQ(*rest, "");
  }
  HttpClient other(server.port());
  HttpResponse r = other.Do("GET", "/fine");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
}

TEST(SessionTest, HandlerPastTheWriteLimitIsCancelledAndCutOff) {
  front::HttpLimits limits;
  limits.write_response = 300ms;
  std::atomic<bool> saw_cancel{false};
  InProcessServer server(
      [&saw_cancel](front::Request& req, front::Response& res) -> asio::awaitable<void> {
        // Waits as a database call does, bound to its request's cancellation.
        asio::steady_timer t(co_await asio::this_coro::executor, 2s);
        const SlotLease lease(req.ctx);
        co_await t.async_wait(asio::bind_cancellation_slot(
            lease.slot(), asio::as_tuple(asio::use_awaitable)));
        saw_cancel = req.ctx->canceled() &&
                     std::string_view(req.ctx->ErrorText()) == "context deadline exceeded";
        res.body = "late";
      },
      limits);
  HttpClient c(server.port());
  const auto start = std::chrono::steady_clock::now();
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<std::string> rest = c.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");  // no answer at all, not a late one
  EXPECT_TRUE(saw_cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Answers every request at once without reading its body, as the service's
// own routes do; "/slow" takes 150 ms first.
asio::awaitable<void> Quick(front::Request& req, front::Response& res) {
  if (req.path == "/slow") co_await Sleep(150ms);
  res.body = "fine";
}

// An answer of Quick, kept alive.
void ExpectFine(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(r.Header("Connection"), std::nullopt);
}

// A connection to Quick with the idle limit `idle` is answered once, goes
// through `meanwhile`, and then its silence past the limit must end it, with
// nothing more sent.
void ExpectIdleEnd(std::chrono::milliseconds idle,
                   const std::function<void(HttpClient&)>& meanwhile) {
  front::HttpLimits limits;
  limits.idle = idle;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  ExpectFine(c.Do("GET", "/a"));
  meanwhile(c);
  std::optional<std::string> rest = c.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the idle connection stayed open";
  EXPECT_EQ(*rest, "");
}

TEST(SessionLimitsTest, IdleConnectionIsClosedAfterItsSilence) {
  ExpectIdleEnd(300ms, [](HttpClient& c) {
    // Silence shorter than the limit keeps the connection.
    EXPECT_FALSE(c.PeerClosed(100ms));
    ExpectFine(c.Do("GET", "/b"));
  });
}

TEST(SessionLimitsTest, IdleLimitDoesNotCutARequestInProgress) {
  ExpectIdleEnd(100ms, [](HttpClient& c) {
    // The handler runs past the idle limit: the request has begun, so it is
    // answered, and the connection is kept for the next one.
    ExpectFine(c.Do("GET", "/slow"));
    ExpectFine(c.Do("GET", "/slow"));
  });
}

// One event loop with more kept-alive connections waiting on it than a turn
// of the loop takes from the system's readiness queue: there a connection
// tries its next read straight after its answer, not after a turn of the
// loop, and so waits for its request in that queue.
class CrowdedLoopTest : public ::testing::Test {
 protected:
  static constexpr size_t kCrowd = 300;

  // Opens the crowd; every connection is answered twice, the second time
  // with all the others waiting, so that each now waits in the crowd.
  void Crowd(InProcessServer& server) {
    for (size_t i = 0; i < kCrowd; ++i) {
      crowd_.push_back(std::make_unique<HttpClient>(server.port()));
      ExpectFine(crowd_.back()->Do("GET", "/a"));
    }
    for (auto& c : crowd_) ExpectFine(c->Do("GET", "/b"));
  }

  std::vector<std::unique_ptr<HttpClient>> crowd_;
};

TEST_F(CrowdedLoopTest, RequestsAreReadWholeHoweverTheyCome) {
  InProcessServer server(Quick, front::HttpLimits{}, 1);
  Crowd(server);
  HttpClient& c = *crowd_[kCrowd / 2];
  // A head in two parts, the first read by the server before the second.
  c.Send("GET /c HTTP/1.1\r\nHo");
  ASSERT_TRUE(WaitUntil(2s, [&] { return UnreadByService(server.port(), c) == 0u; }));
  c.Send("st: x\r\n\r\n");
  ExpectFine(c.Read());
  // Two requests in one send, answered in order.
  c.Send("GET /d HTTP/1.1\r\nHost: x\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n");
  ExpectFine(c.Read());
  ExpectFine(c.Read());
  // A client that closes while waiting is let go.
  crowd_.front()->Close();
  EXPECT_TRUE(WaitUntil(2s, [&] { return server.OpenConnections() == kCrowd - 1; }));
}

TEST_F(CrowdedLoopTest, IdleLimitCountsFromEachRequest) {
  front::HttpLimits limits;
  limits.idle = 1s;
  InProcessServer server(Quick, limits, 1);
  Crowd(server);
  HttpClient& c = *crowd_.back();
  // Silences shorter than the limit, together longer: the limit counts from
  // the last request, not from the first wait of the connection.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(c.PeerClosed(600ms));
    ExpectFine(c.Do("GET", "/c"));
  }
  std::optional<std::string> rest = c.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the idle connection stayed open";
  EXPECT_EQ(*rest, "");
  for (auto& other : crowd_) EXPECT_TRUE(other->PeerClosed(3s));
}

TEST_F(CrowdedLoopTest, FullServerEndsTheLongestIdle) {
  front::HttpLimits limits;
  limits.max_connections = kCrowd;
  InProcessServer server(Quick, limits, 1);
  Crowd(server);
  HttpClient late(server.port());
  ExpectFine(late.Do("GET", "/c"));
  std::optional<std::string> rest = crowd_.front()->RestUntilClosed(2s);
  ASSERT_TRUE(rest.has_value()) << "the longest-idle connection stayed open";
  EXPECT_EQ(*rest, "");
  EXPECT_FALSE(crowd_[1]->PeerClosed(0ms));
}

TEST_F(CrowdedLoopTest, StopEndsEveryWaitingConnection) {
  InProcessServer server(Quick, front::HttpLimits{}, 1);
  Crowd(server);
  server.Shutdown(2s);
  for (auto& c : crowd_) {
    std::optional<std::string> rest = c->RestUntilClosed(2s);
    ASSERT_TRUE(rest.has_value()) << "a waiting connection stayed open";
    EXPECT_EQ(*rest, "");
  }
  bool ok = false;
  EXPECT_TRUE(WaitUntil(2s, [&] { return server.Done(&ok); }));
  EXPECT_TRUE(ok);
}

// Opens `clients` connections together to a server of `loops` event loops,
// sends one request on each, and returns how many each loop thread served,
// fewest first.
std::vector<size_t> RequestsPerLoop(unsigned loops, size_t clients) {
  std::mutex mu;
  std::map<std::thread::id, size_t> served;
  auto counting = [&](front::Request&, front::Response& res) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    ++served[std::this_thread::get_id()];
    res.body = "fine";
    co_return;
  };
  InProcessServer server(counting, front::HttpLimits{}, loops);
  std::vector<std::unique_ptr<HttpClient>> opened;
  for (size_t i = 0; i < clients; ++i) {
    opened.push_back(std::make_unique<HttpClient>(server.port()));
  }
  for (auto& c : opened) ExpectFine(c->Do("GET", "/fine"));
  std::lock_guard lock(mu);
  std::vector<size_t> counts;
  for (const auto& [thread, requests] : served) counts.push_back(requests);
  std::sort(counts.begin(), counts.end());
  return counts;
}

// Connections that come together, as a client's pool opens them, fill one
// loop up to eight before the next loop takes any: the client's requests
// over them then wake one thread for several, not one thread each.
TEST(SessionLoopsTest, ConnectionsOpenedTogetherShareALoopUpToEight) {
  const std::vector<size_t> counts = RequestsPerLoop(4, 12);
  ASSERT_EQ(counts.size(), 2u);
  // Within one: the server's start-up probe, a connection closed at once,
  // may still count on the first loop while these come.
  EXPECT_GE(counts[0], 4u);
  EXPECT_LE(counts[0], 5u);
  EXPECT_GE(counts[1], 7u);
  EXPECT_LE(counts[1], 8u);
}

// Past eight on every loop, they are spread evenly over the loops: not all
// served by the loop that woke first for them.
TEST(SessionLoopsTest, ManyConnectionsOpenedTogetherAreSpreadOverTheLoops) {
  constexpr unsigned kLoops = 4;
  constexpr size_t kPerLoop = 12;
  const std::vector<size_t> counts = RequestsPerLoop(kLoops, kLoops * kPerLoop);
  ASSERT_EQ(counts.size(), size_t{kLoops});
  for (size_t requests : counts) {
    EXPECT_GE(requests, kPerLoop - 1);
    EXPECT_LE(requests, kPerLoop + 1);
  }
}

TEST(SessionLimitsTest, WriteLimitCountsFromEachRequestsHeader) {
  front::HttpLimits limits;
  limits.write_response = 400ms;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  // Three handlers of 150 ms each, 450 ms together: each answer is within
  // its own limit, though the connection has been busy longer than that.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectFine(c.Do("GET", "/slow"));
  }
}

TEST(SessionLimitsTest, SlowBodyIsCutAtTheReadLimit) {
  front::HttpLimits limits;
  limits.read_request = 300ms;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  // The answer comes before the body is read; the body then has what is left
  // of the limit, counted from the request's start.
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  ExpectFine(c.Read());
  int sent = 2;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool closed = false;
  while (!closed && sent < 100 && std::chrono::steady_clock::now() < deadline) {
    c.Send("x");
    ++sent;
    closed = c.PeerClosed(20ms);
  }
  EXPECT_TRUE(closed) << "the connection outlived its body limit";
  EXPECT_LT(sent, 100) << "the whole slow body was read";
}

TEST(SessionLimitsTest, BodyWithinTheReadLimitKeepsTheConnection) {
  front::HttpLimits limits;
  limits.read_request = 2s;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde");
  ExpectFine(c.Read());
  EXPECT_FALSE(c.PeerClosed(50ms));
  c.Send("fghij");
  ExpectFine(c.Do("GET", "/b"));
}

struct SkipCase {
  const char* name;
  std::string head;  // answered before the body is sent
  std::string body;
  bool kept;  // whether the connection then serves another request
};

// A skip limit of 1 KiB, counted over the bytes read after the request's
// head, chunk framing included.
std::vector<SkipCase> SkipCases() {
  const auto with_length = [](size_t n) -> SkipCase {
    return {"", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n",
            std::string(n, 'b'), true};
  };
  const auto chunked = [](size_t n) -> SkipCase {
    std::ostringstream hex;
    hex << std::hex << n;
    return {"", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
            hex.str() + "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n", true};
  };
  const auto named = [](const char* name, SkipCase c, bool kept) {
    c.name = name;
    c.kept = kept;
    return c;
  };
  return {
      named("LengthWithinTheCap", with_length(1000), true),
      named("LengthAtTheCap", with_length(1024), true),
      named("ChunkedWithinTheCap", chunked(900), true),
      // Its framing takes it past the cap.
      named("ChunkedDataAtTheCap", chunked(1024), false),
      named("ChunkedPastTheCap", chunked(4000), false),
  };
}

class SessionSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SessionSkipTest, BodyIsSkippedUpToTheCap) {
  front::HttpLimits limits;
  limits.discard_body_bytes = 1024;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  c.Send(GetParam().head);
  ExpectFine(c.Read());
  c.Send(GetParam().body);
  if (GetParam().kept) {
    ExpectFine(c.Do("GET", "/b"));
  } else {
    std::optional<std::string> rest = c.RestUntilClosed(3s);
    ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSkipTest, ::testing::ValuesIn(SkipCases()),
                         [](const auto& info) { return info.param.name; });

// A declared length past the cap is not read at all: the answer says the
// connection ends, and it does, though not one byte of the body was sent.
TEST(SessionLimitsTest, DeclaredLengthPastTheSkipCapEndsTheConnection) {
  front::HttpLimits limits;
  limits.discard_body_bytes = 1024;
  InProcessServer server(Quick, limits);
  HttpClient c(server.port());
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n");
  const HttpResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(r.Header("Connection"), "close");
  std::optional<std::string> rest = c.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
  EXPECT_EQ(*rest, "");
}

}  // namespace
}  // namespace tarvelin::testing

namespace tarvelin::testing {
namespace {

// Waits on a timer bound to its request's cancellation, as a database call
// does, for up to `d`; answers "done" or, when cancelled, "cancelled".
asio::awaitable<void> CancellableWait(front::Request& req, front::Response& res,
                                      std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  const SlotLease lease(req.ctx);
  co_await t.async_wait(
      asio::bind_cancellation_slot(lease.slot(), asio::as_tuple(asio::use_awaitable)));
  res.body = req.ctx->canceled() ? "cancelled" : "done";
}

TEST(SessionShutdownTest, RequestInProgressIsAnsweredAndIdleConnectionsClose) {
  InProcessServer server(
      [](front::Request& req, front::Response& res) { return CancellableWait(req, res, 400ms); },
      {});
  HttpClient idle(server.port());
  idle.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  // Answered once the wait ends; then the connection idles. Its request
  // is counted out just after the answer is written.
  ASSERT_EQ(idle.Read().body, "done");
  ASSERT_TRUE(server.HasInFlight(0));
  HttpClient busy(server.port());
  busy.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.HasInFlight(1));

  server.Shutdown(5s);
  EXPECT_TRUE(idle.PeerClosed(1s)) << "an idle connection stayed open";
  EXPECT_TRUE(RefusesConnections(server.port(), 1s)) << "the listener still accepts";
  HttpResponse r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed(1s));
  bool ok = false;
  ASSERT_TRUE(WaitUntil(2s, [&] { return server.Done(&ok); }));
  EXPECT_TRUE(ok);
}

TEST(SessionShutdownTest, RequestStillRunningAtTheBoundIsCancelled) {
  std::atomic<bool> cancelled{false};
  InProcessServer server(
      [&cancelled](front::Request& req, front::Response& res) -> asio::awaitable<void> {
        co_await CancellableWait(req, res, 10s);
        cancelled =
            req.ctx->canceled() && std::string_view(req.ctx->ErrorText()) == Context::kCanceledText;
      },
      {});
  HttpClient busy(server.port());
  busy.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.HasInFlight(1));
  const auto start = std::chrono::steady_clock::now();
  server.Shutdown(200ms);
  std::optional<std::string> rest = busy.RestUntilClosed(3s);
  ASSERT_TRUE(rest.has_value()) << "the connection outlived the bound";
  EXPECT_EQ(*rest, "");  // cut off, no answer
  bool ok = false;
  ASSERT_TRUE(WaitUntil(3s, [&] { return server.Done(&ok); }));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(cancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A request cut off by the stop is no client-gone cancellation.
  EXPECT_EQ(server.Figures().client_gone, 0u);
}

TEST(SessionMetricsTest, RequestsAreCountedByRouteAndStatus) {
  InProcessServer server(
      [](front::Request& req, front::Response& res) -> asio::awaitable<void> {
        if (req.path != "/fine") res.status = 404;
        co_await Sleep(1ms);
      },
      {});
  HttpClient c(server.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do("GET", "/fine").status, 200);
  // Unknown paths share one label, whatever they are.
  EXPECT_EQ(c.Do("GET", "/nope").status, 404);
  EXPECT_EQ(c.Do("GET", "/zqxj%0Awv").status, 404);
  HttpClient bad(server.port());
  bad.Send("GET nope HTTP/1.1\r\nHost: x\r\n\r\n");  // an unusable target
  EXPECT_EQ(bad.Read().status, 400);
  // The refused connection is closed; c stays open.
  ASSERT_TRUE(WaitUntil(2s, [&] { return server.OpenConnections() == 1; }))
      << server.OpenConnections();
  const front::HttpFigures f = server.Figures();
  // Unknown paths share one label, whatever they are: no raw path became one.
  ASSERT_EQ(f.routes.size(), 2u);
  EXPECT_EQ(f.routes[0].name, "/fine");
  EXPECT_EQ(f.routes[1].name, "other");
  auto answered = [](const front::HttpFigures::Route& r) {
    std::vector<std::pair<unsigned, uint64_t>> out;
    for (const front::HttpFigures::Answered& a : r.answered) out.emplace_back(a.status, a.count);
    return out;
  };
  using Counts = std::vector<std::pair<unsigned, uint64_t>>;
  EXPECT_EQ(answered(f.routes[0]), (Counts{{200, 3}}));
  EXPECT_EQ(answered(f.routes[1]), (Counts{{400, 1}, {404, 2}}));
  EXPECT_EQ(f.routes[0].latency.count, 3u);
  // Each answer took at least the handler's millisecond.
  EXPECT_EQ(f.routes[0].latency.counts[0], 0u);
  EXPECT_EQ(f.in_flight, 0);
}

// A handler that throws leaves its request unanswered: it counts as such,
// once, beside the latency it took, and not as any status.
TEST(SessionMetricsTest, HandlerThatThrowsCountsAsAnException) {
  InProcessServer server(
      [](front::Request& req, front::Response&) -> asio::awaitable<void> {
        co_await Sleep(1ms);
        if (req.raw_query == "throw") throw std::runtime_error("handler failed");
      },
      {});
  HttpClient c(server.port());
  EXPECT_EQ(c.Do("GET", "/fine").status, 200);
  c.Send("GET /fine?throw HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<std::string> rest = c.RestUntilClosed(2s);
  ASSERT_TRUE(rest.has_value()) << "the failed connection stayed open";
  EXPECT_EQ(*rest, "");
  ASSERT_TRUE(WaitUntil(2s, [&] { return server.Figures().in_flight == 0; }));
  const front::HttpFigures::Route fine = server.Figures().routes[0];
  ASSERT_EQ(fine.answered.size(), 1u);
  EXPECT_EQ(fine.answered[0].status, 200u);
  EXPECT_EQ(fine.answered[0].count, 1u);
  std::array<uint64_t, front::kCutOffs> want{};
  want[front::CutOffIndex(front::Ending::kException)] = 1;
  EXPECT_EQ(fine.cut_off, want);
  EXPECT_EQ(fine.latency.count, 2u);
}

}  // namespace
}  // namespace tarvelin::testing
