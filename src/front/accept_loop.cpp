#include "front/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "front/http_metrics.h"
#include "front/middleware.h"
#include "shared/descriptor_guard.h"
#include "shared/host_port.h"
#include "shared/log.h"
#include "shared/log_text.h"

namespace tarvelin::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxLoggedMessage = 2048;

// The answer to a connection over the cap, sent without waiting: a client
// is told at once rather than left hanging in the accept queue. Behind the
// public port's cross-origin headers a browser sees the 503 itself, not a
// cross-origin failure.
std::string OverCapacityAnswer(bool cross_origin) {
  std::string answer = "HTTP/1.1 503 Service Unavailable\r\n";
  if (cross_origin) {
    for (const auto& [name, value] : kCorsHeaders) {
      answer.append(name).append(": ").append(value).append("\r\n");
    }
  }
  answer.append(
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\n"
      "Connection: close\r\n"
      "\r\n"
      "503 Service Unavailable");
  return answer;
}

// Answers and closes an accepted descriptor that no loop takes.
void RefuseOverCapacity(int fd, const Listener& listener) {
  static const std::string plain = OverCapacityAnswer(false);
  static const std::string cross_origin = OverCapacityAnswer(true);
  const std::string& answer = listener.cross_origin ? cross_origin : plain;
  if (listener.metrics != nullptr) listener.metrics->RefusedAtCap();
  ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Connections a loop takes before the next loop is given any.
constexpr size_t kLoopFill = 8;

// The first loop with fewer than kLoopFill open connections, else the one
// with the fewest, `own` on a tie; counted as one more. Its figure is
// raised only if it still holds what was read, so that loops accepting at
// the same moment cannot all pick the same one.
const ServingLoop& TakeLoop(std::span<const ServingLoop> loops, size_t own) {
  for (;;) {
    const ServingLoop* best = &loops[own];
    size_t open = best->sessions->open.load(std::memory_order_relaxed);
    for (const ServingLoop& l : loops) {
      const size_t n = l.sessions->open.load(std::memory_order_relaxed);
      if (n < kLoopFill || n < open) {
        best = &l;
        open = n;
        if (n < kLoopFill) break;
      }
    }
    if (best->sessions->open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed)) {
      return *best;
    }
  }
}

void GiveBack(LoopSessions& sessions) { sessions.open.fetch_sub(1, std::memory_order_relaxed); }

// Waits for a queued connection, then takes its descriptor while no
// database connect step can close descriptor numbers
// (shared/descriptor_guard.h). A connection that the client abandoned
// while queued is passed over, as Asio's own accept does.
asio::awaitable<std::pair<boost::system::error_code, int>> AcceptDescriptor(
    tcp::acceptor& acceptor) {
  for (;;) {
    int fd;
    {
      const std::shared_lock guard(DescriptorGuard());
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd >= 0) co_return std::pair{boost::system::error_code(), fd};
    const int e = errno;
    if (e == ECONNABORTED || e == EPROTO || e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return std::pair{boost::system::error_code(e, boost::system::system_category()), -1};
    }
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (wait_ec) co_return std::pair{wait_ec, -1};
  }
}

// Logs an accept that failed and waits before the next try; out of
// descriptors and the like pass.
asio::awaitable<void> BackOff(tcp::acceptor& acceptor, const boost::system::error_code& ec,
                              std::chrono::milliseconds& backoff) {
  log::Line("http: Accept error: " + LowerFirst(ec.message()) + "; retrying in " +
            std::to_string(backoff.count()) + "ms");
  asio::steady_timer t(acceptor.get_executor(), backoff);
  co_await t.async_wait(kTuple);
  backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
}

// Runs one connection on its socket's event loop, whose thread calls this.
// That loop has one thread, so the connection's steps need no strand. A
// handler's exception ends only that connection, with a log line. The
// session gives its places in `count` and in the loop's open figure back at
// its end.
void StartSession(tcp::socket socket, const Listener& listener, LoopSessions& sessions,
                  ConnectionCount& count) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  const tcp::endpoint ep = socket.remote_endpoint(ignored);
  if (!ignored) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  asio::any_io_executor loop = socket.get_executor();
  asio::co_spawn(
      loop,
      [s = std::move(socket), loop, &listener, &sessions, ep]() mutable -> asio::awaitable<void> {
        Session session(std::move(s), loop, listener, sessions, ep);
        co_await session.Run();
      },
      [peer, &count, &sessions](std::exception_ptr e) {
        GiveBack(sessions);
        count.Close();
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

}  // namespace

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Listener& listener,
                                 std::span<const ServingLoop> loops, size_t own,
                                 ConnectionCount& count, size_t cap) {
  LoopSessions& sessions = *loops[own].sessions;
  const tcp protocol = acceptor.local_endpoint().protocol();
  auto backoff = std::chrono::milliseconds(5);
  acceptor.non_blocking(true);
  for (;;) {
    auto [ec, fd] = co_await AcceptDescriptor(acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      co_await BackOff(acceptor, ec, backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (!count.TryOpen(cap)) {
      // The evicted connection gives its place back as it closes, a turn
      // of the loop later; until then the new one stands beyond the cap.
      if (sessions.idle.empty() || !count.TryOpen(cap + kEvictionsInFlight)) {
        RefuseOverCapacity(fd, listener);
        continue;
      }
      sessions.idle.front().Evict();
    }
    // Chosen only now, so that accepts that found nothing leave the
    // figures alone; the socket is the chosen loop's from here on.
    const ServingLoop& to = TakeLoop(loops, own);
    tcp::socket socket(to.executor);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      GiveBack(*to.sessions);
      count.Close();
      co_await BackOff(acceptor, ec, backoff);
      continue;
    }
    if (&to == &loops[own]) {
      StartSession(std::move(socket), listener, sessions, count);
      continue;
    }
    asio::post(to.executor, [s = std::move(socket), &listener, &to, &count]() mutable {
      StartSession(std::move(s), listener, *to.sessions, count);
    });
  }
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Listener& listener,
                                 LoopSessions& sessions, ConnectionCount& count, size_t cap) {
  const ServingLoop only{acceptor.get_executor(), &sessions};
  co_await AcceptLoop(acceptor, listener, std::span(&only, 1), 0, count, cap);
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status Listen(tcp::acceptor& acceptor, tcp::endpoint endpoint, const std::string& where) {
  const bool any = endpoint.address().is_unspecified();
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && any && endpoint.protocol() == tcp::v6()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  } else if (!ec && any && endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return Error(where + "socket: " + LowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(where + "bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + LowerFirst(ec.message()));
  return Status();
}

Result<std::unique_ptr<tcp::acceptor>> ListenAt(asio::io_context& loop,
                                                const std::string& address) {
  const std::string where = "listen tcp " + address + ": ";
  // The settings have checked the address; the lookup refuses what is left.
  const std::optional<HostPort> hp = SplitAtLastColon(address);
  if (!hp) return Error(where + "missing port in address");
  boost::system::error_code ec;
  tcp::resolver resolver(loop);
  auto found = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Error(where + "lookup: " + LowerFirst(ec.message()));
  auto acceptor = std::make_unique<tcp::acceptor>(loop);
  if (Status s = Listen(*acceptor, found.begin()->endpoint(), where); !s) return s.error();
  return acceptor;
}

}  // namespace tarvelin::front
