#include "front/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <thread>
#include <vector>

#include "shared/log.h"
#include "shared/log_text.h"
#include "front/session.h"
#include "shared/descriptor_guard.h"

namespace tarvelin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxLoggedMessage = 2048;

// The answer to a connection over the cap, sent without waiting: a client
// is told at once rather than left hanging in the accept queue.
constexpr std::string_view kOverCapacity =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable";

void RefuseOverCapacity(tcp::socket& socket) {
  ::send(socket.native_handle(), kOverCapacity.data(), kOverCapacity.size(),
         MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

bool ParsePort(const std::string& text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Waits for a queued connection, then takes it while no database connect
// step can close descriptor numbers (shared/descriptor_guard.h).
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> Accept(
    tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    {
      const std::shared_lock guard(DescriptorGuard());
      acceptor.accept(socket, ec);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::tuple{ec, std::move(socket)};
    }
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (wait_ec) co_return std::tuple{wait_ec, std::move(socket)};
  }
}

// Runs one connection on the event loop that accepted it. That loop has one
// thread, so the connection's steps need no strand. A handler's exception
// ends only that connection, with a log line.
void StartSession(tcp::socket socket, const Handler& handler, const HttpLimits& limits,
                  std::atomic<size_t>& open) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  if (auto ep = socket.remote_endpoint(ignored); !ignored) {
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  asio::any_io_executor loop = socket.get_executor();
  asio::co_spawn(
      loop,
      [s = std::move(socket), loop, &handler, &limits]() mutable -> asio::awaitable<void> {
        Session session(std::move(s), loop, handler, limits);
        co_await session.Run();
      },
      [peer, &open](std::exception_ptr e) {
        open.fetch_sub(1, std::memory_order_relaxed);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          // The message may carry anything a handler put in it.
          std::string line = "http: panic serving " + peer + ": ";
          log::AppendEscaped(line, ex.what(), kMaxLoggedMessage);
          log::Line(line);
        } catch (...) {
          log::Line("http: panic serving " + peer);
        }
      });
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Handler& handler,
                                 const HttpLimits& limits, std::atomic<size_t>& open) {
  auto backoff = std::chrono::milliseconds(5);
  acceptor.non_blocking(true);
  for (;;) {
    auto [ec, socket] = co_await Accept(acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return;
      // Out of descriptors and the like pass; wait a little and try again.
      log::Line("http: Accept error: " + LowerFirst(ec.message()) + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(acceptor.get_executor(), backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (open.fetch_add(1, std::memory_order_relaxed) >= limits.max_connections) {
      open.fetch_sub(1, std::memory_order_relaxed);
      RefuseOverCapacity(socket);
      continue;
    }
    StartSession(std::move(socket), handler, limits, open);
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, HttpLimits limits)
    : ioc_(ioc), handler_(std::move(handler)), limits_(limits) {}

Status HttpServer::ListenAndServe(const std::string& port_text, unsigned threads) {
  unsigned short port = 0;
  if (!ParsePort(port_text, port))
    return Error("listen tcp: lookup tcp/" + port_text + ": unknown port");

  tcp::acceptor acceptor(ioc_);
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  const std::string where = "listen tcp :" + port_text + ": ";
  if (ec) return Error(where + "socket: " + LowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(where + "bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + LowerFirst(ec.message()));

  // One event loop per thread, each accepting from the same listening
  // socket through a descriptor of its own: a connection stays on the loop
  // that took it, so serving it never hands work to another thread.
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 1; i < threads; ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // serve with the loops there are
    auto& loop = *more_loops.emplace_back(std::make_unique<asio::io_context>(1));
    acceptors.push_back(std::make_unique<tcp::acceptor>(loop, endpoint.protocol(), fd));
  }
  auto stop_all = [&] {
    ioc_.stop();
    for (auto& loop : more_loops) loop->stop();
  };
  std::mutex result_mu;
  Status result(Error("server stopped"));
  auto start = [&](tcp::acceptor& a) {
    asio::co_spawn(a.get_executor(), AcceptLoop(a, handler_, limits_, open_connections_),
                   [&](std::exception_ptr e) {
                     if (e) {
                       std::lock_guard lock(result_mu);
                       result = Status(Error("accept loop failed"));
                     }
                     stop_all();
                   });
  };
  start(acceptor);
  for (auto& a : acceptors) start(*a);
  std::vector<std::thread> runners;
  for (auto& loop : more_loops) runners.emplace_back([&l = *loop] { l.run(); });
  ioc_.run();
  // The main loop stops when serving ends for good, or when its owner
  // stopped it: either way every loop stops.
  stop_all();
  for (auto& t : runners) t.join();
  return result;
}

}  // namespace tarvelin
