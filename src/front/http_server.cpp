#include "front/http_server.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "front/accept_loop.h"
#include "front/session.h"
#include "shared/host_port.h"

namespace tarvelin::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
    : event_loops_(loops), ioc_(loops.First()) {
  public_.handler = std::move(handler);
  public_.limits = limits;
  public_.metrics = &metrics;
  public_.budget = budget;
  public_.serving = &state_;
  // The public port answers every origin (front/middleware.h), its 503 at
  // the connection cap included.
  public_.cross_origin = true;
}

HttpServer::~HttpServer() {
  // Sessions still linked belong to coroutines the caller's loop may
  // destroy later; they must not reach back into these lists then.
  for (auto& loop : loops_) loop->sessions.clear();
}

Status HttpServer::ListenAndServe(const std::string& host, const std::string& port_text) {
  // An empty port, like 0, lets the system pick a free one.
  const std::optional<uint16_t> port =
      port_text.empty() ? std::optional<uint16_t>(0) : ParsePort(port_text);
  if (!port) return Error("listen tcp: lookup tcp/" + port_text + ": unknown port");
  const std::string where = "listen tcp " + JoinHostPort(host, port_text) + ": ";
  // The IPv6 unspecified address takes both families (front/accept_loop.h).
  boost::system::error_code ec;
  const asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                                 : asio::ip::make_address(host, ec);
  if (ec) return Error(where + "not an IP address");

  auto& first = *loops_.emplace_back(std::make_unique<Loop>());
  first.ioc = &ioc_;
  first.acceptor = std::make_unique<tcp::acceptor>(ioc_);
  tcp::acceptor& acceptor = *first.acceptor;
  if (Status s = Listen(acceptor, tcp::endpoint(address, *port), where); !s) return s;
  ShareAcceptor(acceptor);
  for (auto& loop : loops_) serving_.push_back({loop->ioc->get_executor(), &loop->sessions});
  std::mutex result_mu;
  Status result(Error("server stopped"));
  for (size_t i = 0; i < loops_.size(); ++i) {
    asio::co_spawn(*loops_[i]->ioc,
                   AcceptLoop(*loops_[i]->acceptor, public_, serving_, i, state_.connections(),
                              public_.limits.max_connections),
                   [&](std::exception_ptr e) {
                     // Closing the listener ends the loop when draining.
                     if (!e && state_.draining()) return;
                     std::lock_guard lock(result_mu);
                     if (e) result = Status(Error("accept loop failed"));
                     StopLoops();
                   });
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

void HttpServer::ShareAcceptor(tcp::acceptor& acceptor) {
  // One event loop per thread, each accepting from the same listening
  // socket through a descriptor of its own. A connection is served on one
  // loop from its accept on (front/accept_loop.h), so serving it never hands
  // work to another thread.
  const tcp protocol = acceptor.local_endpoint().protocol();
  for (size_t i = 1; i < event_loops_.size(); ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // serve with the loops there are
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.ioc = &event_loops_[i];
    loop.acceptor = std::make_unique<tcp::acceptor>(*loop.ioc, protocol, fd);
  }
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
  if (state_.StartDraining()) return;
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
  const std::function<bool()> sessions_closed = [this] { return state_.open_connections() == 0; };
  if (!co_await wait(sessions_closed, Clock::now() + grace)) {
    OnEachLoop([](Loop& l) {
      for (Session& s : l.sessions.all) s.Abort();
    });
    // Aborted sessions end within a few turns of their loops.
    co_await wait(sessions_closed, Clock::now() + std::chrono::seconds(2));
  }
  if (settled) co_await wait(settled, Clock::now() + std::chrono::seconds(2));
  stopped_gracefully_ = true;
  StopLoops();
}

}  // namespace tarvelin::front
