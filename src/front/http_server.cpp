#include "front/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "front/session.h"
#include "shared/descriptor_guard.h"
#include "shared/host_port.h"
#include "shared/log.h"
#include "shared/log_text.h"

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
// ends only that connection, with a log line. The session gives its place
// in `count` back at its end.
void StartSession(tcp::socket socket, const Listener& listener, LoopSessions& sessions,
                  ConnectionCount& count) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  if (auto ep = socket.remote_endpoint(ignored); !ignored) {
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  asio::any_io_executor loop = socket.get_executor();
  asio::co_spawn(
      loop,
      [s = std::move(socket), loop, &listener, &sessions]() mutable -> asio::awaitable<void> {
        Session session(std::move(s), loop, listener, sessions);
        co_await session.Run();
      },
      [peer, &count](std::exception_ptr e) {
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

// Accepts until the acceptor is closed. At `cap` open connections in
// `count`, the loop's longest-idle kept-alive connection is closed to make
// room, as nginx does, so that idle clients cannot keep new ones out; with
// none idle, or with kEvictionsInFlight closing already, a new connection
// is refused with 503. A connection in the middle of a request is never
// the one closed.
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Listener& listener,
                                 LoopSessions& sessions, ConnectionCount& count, size_t cap) {
  auto backoff = std::chrono::milliseconds(5);
  acceptor.non_blocking(true);
  for (;;) {
    auto [ec, socket] = co_await Accept(acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like pass; wait a little and try again.
      log::Line("http: Accept error: " + LowerFirst(ec.message()) + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(acceptor.get_executor(), backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (!count.TryOpen(cap)) {
      // The evicted connection gives its place back as it closes, a turn
      // of the loop later; until then the new one stands beyond the cap.
      if (sessions.idle.empty() || !count.TryOpen(cap + HttpServer::kEvictionsInFlight)) {
        RefuseOverCapacity(socket);
        continue;
      }
      sessions.idle.front().Evict();
    }
    StartSession(std::move(socket), listener, sessions, count);
  }
}

// Opens, binds and listens; `where` prefixes the error. On the unspecified
// IPv6 address one socket takes both families, and a system without IPv6
// gets an IPv4 socket instead.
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

}  // namespace

// One event loop with its share of the public listener and the sessions it
// runs. Touched only on its own thread once serving has started.
struct HttpServer::Loop {
  asio::io_context* ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  LoopSessions sessions;
};

HttpServer::HttpServer(EventLoops& loops, Handler handler, HttpLimits limits, HttpMetrics& metrics,
                       ByteBudget* budget)
    : event_loops_(loops), ioc_(loops.First()), metrics_(metrics) {
  public_.handler = std::move(handler);
  public_.limits = limits;
  public_.metrics = &metrics;
  public_.budget = budget;
  public_.draining = &draining_;
  admin_.limits = limits;
}

HttpServer::~HttpServer() {
  // Sessions still linked belong to coroutines the caller's loop may
  // destroy later; they must not reach back into these lists then.
  admin_sessions_.clear();
  for (auto& loop : loops_) loop->sessions.clear();
}

Status HttpServer::ListenAdmin(const std::string& address, Handler handler) {
  const std::string where = "listen tcp " + address + ": ";
  // The settings have checked the address; the lookup refuses what is left.
  const std::optional<HostPort> hp = SplitAtLastColon(address);
  if (!hp) return Error(where + "missing port in address");
  boost::system::error_code ec;
  tcp::resolver resolver(ioc_);
  auto found = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Error(where + "lookup: " + LowerFirst(ec.message()));
  admin_acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
  if (Status s = Listen(*admin_acceptor_, found.begin()->endpoint(), where); !s) return s;
  admin_.handler = std::move(handler);
  return Status();
}

Status HttpServer::ListenAndServe(const std::string& port_text) {
  // An empty port, like 0, lets the system pick a free one.
  const std::optional<uint16_t> port =
      port_text.empty() ? std::optional<uint16_t>(0) : ParsePort(port_text);
  if (!port) return Error("listen tcp: lookup tcp/" + port_text + ": unknown port");

  auto& first = *loops_.emplace_back(std::make_unique<Loop>());
  first.ioc = &ioc_;
  first.acceptor = std::make_unique<tcp::acceptor>(ioc_);
  tcp::acceptor& acceptor = *first.acceptor;
  if (Status s =
          Listen(acceptor, tcp::endpoint(tcp::v6(), *port), "listen tcp :" + port_text + ": ");
      !s)
    return s;
  const tcp protocol = acceptor.local_endpoint().protocol();

  // One event loop per thread, each accepting from the same listening
  // socket through a descriptor of its own: a connection stays on the loop
  // that took it, so serving it never hands work to another thread.
  for (size_t i = 1; i < event_loops_.size(); ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // serve with the loops there are
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.ioc = &event_loops_[i];
    loop.acceptor = std::make_unique<tcp::acceptor>(*loop.ioc, protocol, fd);
  }
  std::mutex result_mu;
  Status result(Error("server stopped"));
  for (auto& loop : loops_) {
    asio::co_spawn(*loop->ioc,
                   AcceptLoop(*loop->acceptor, public_, loop->sessions, metrics_.Connections(),
                              public_.limits.max_connections),
                   [&](std::exception_ptr e) {
                     // Closing the listener ends the loop when draining.
                     if (!e && Draining()) return;
                     std::lock_guard lock(result_mu);
                     if (e) result = Status(Error("accept loop failed"));
                     StopLoops();
                   });
  }
  if (admin_acceptor_) {
    asio::co_spawn(ioc_,
                   AcceptLoop(*admin_acceptor_, admin_, admin_sessions_, admin_connections_,
                              kAdminConnections),
                   asio::detached);
  }
  std::vector<std::thread> runners;
  for (size_t i = 1; i < loops_.size(); ++i) {
    // A loop runs until stopped, even while it has nothing to do.
    runners.emplace_back([&l = *loops_[i]->ioc] {
      auto guard = asio::make_work_guard(l);
      l.run();
    });
  }
  ioc_.run();
  // The main loop stops when serving ends for good, or when its owner
  // stopped it: either way every loop stops.
  StopLoops();
  for (auto& t : runners) t.join();
  // The other loops' listeners close here, while their loops exist; their
  // unfinished sessions end with the loops, like the first loop's.
  for (size_t i = 1; i < loops_.size(); ++i) {
    loops_[i]->sessions.clear();
    loops_[i]->acceptor.reset();
  }
  std::lock_guard lock(result_mu);
  if (stopped_gracefully_) return Status();
  return result;
}

void HttpServer::StopLoops() {
  for (auto& loop : loops_) loop->ioc->stop();
}

template <typename F>
void HttpServer::OnEachLoop(F f) {
  for (auto& loop : loops_) asio::post(*loop->ioc, [&l = *loop, f] { f(l); });
}

void HttpServer::Shutdown(std::chrono::steady_clock::duration grace,
                          std::function<bool()> settled) {
  if (draining_.exchange(true)) return;
  asio::co_spawn(ioc_, Drain(grace, std::move(settled)), asio::detached);
}

asio::awaitable<void> HttpServer::Drain(std::chrono::steady_clock::duration grace,
                                        std::function<bool()> settled) {
  using Clock = std::chrono::steady_clock;
  // New connections are refused from now on: every descriptor of the
  // listening socket closes.
  OnEachLoop([](Loop& l) {
    boost::system::error_code ignored;
    l.acceptor->close(ignored);
    for (Session& s : l.sessions.all) s.Drain();
  });
  // Asks `done` every 5 ms until it holds or `until` passes.
  asio::steady_timer tick(ioc_);
  auto wait = [&](const std::function<bool()>& done,
                  Clock::time_point until) -> asio::awaitable<bool> {
    while (!done()) {
      if (Clock::now() >= until) co_return false;
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(kTuple);
    }
    co_return true;
  };
  const std::function<bool()> sessions_closed = [this] { return metrics_.OpenConnections() == 0; };
  if (!co_await wait(sessions_closed, Clock::now() + grace)) {
    OnEachLoop([](Loop& l) {
      for (Session& s : l.sessions.all) s.Abort();
    });
    // Aborted sessions end within a few turns of their loops.
    co_await wait(sessions_closed, Clock::now() + std::chrono::seconds(2));
  }
  if (settled) co_await wait(settled, Clock::now() + std::chrono::seconds(2));
  if (admin_acceptor_) {
    boost::system::error_code ignored;
    admin_acceptor_->close(ignored);
    for (Session& s : admin_sessions_.all) s.Abort();
  }
  stopped_gracefully_ = true;
  StopLoops();
}

}  // namespace tarvelin
