// The HTTP front in-process, with handlers of the test's own: what a
// connection does when its handler fails or outlives its time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "front/http_server.h"

namespace tarvelin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One server on its own event loop, stopped when the test ends.
class InProcessServer {
 public:
  InProcessServer(Handler handler, HttpLimits limits)
      : server_(ioc_, std::move(handler), limits), port_(FreePort()) {
    thread_ = std::thread([this] { server_.ListenAndServe(std::to_string(port_), 2); });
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

 private:
  asio::io_context ioc_{2};
  HttpServer server_;
  int port_;
  std::thread thread_;
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SessionTest, HandlerThatThrowsEndsOnlyItsOwnConnection) {
  InProcessServer server(
      [](Request& req, Response& res) -> asio::awaitable<void> {
        if (req.path == "/throw") {
          // Long enough for the connection's watch to be waiting.
          co_await Sleep(50ms);
          throw std::runtime_error("handler failed");
        }
        res.body = "fine";
      },
      HttpLimits{});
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
  HttpLimits limits;
  limits.write_response = 300ms;
  std::atomic<bool> saw_cancel{false};
  InProcessServer server(
      [&saw_cancel](Request& req, Response& res) -> asio::awaitable<void> {
        // Waits like a database call would, until its request is cancelled.
        for (int i = 0; i < 100 && !req.ctx->canceled(); ++i) co_await Sleep(20ms);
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

}  // namespace
}  // namespace tarvelin::testing
