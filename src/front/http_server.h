#pragma once
// The HTTP/1.x front's listener: accepts plain TCP connections on all
// interfaces, up to a cap (making room by closing the longest-idle
// kept-alive connection), and runs each as a Session, one coroutine on the
// event loop that accepted it. There is one event loop per thread, as many
// as APP_EVENT_LOOPS asks (front/event_loops.h); the first loop runs on the
// caller's thread and serves the admin listener too.
//
// Shutdown stops it gracefully: the listener closes at once, requests in
// progress are answered, idle connections close, and a request still
// running at the bound is cancelled.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/event_loops.h"
#include "front/handler.h"
#include "front/http_metrics.h"
#include "front/session.h"
#include "shared/error.h"

namespace tarvelin {

class HttpServer {
 public:
  // Serves on `loops`, which must outlive the server. `metrics` counts the
  // public port's requests and connections (the connection cap reads it);
  // it must outlive the loops.
  // `budget`, when given, bounds the bytes that the public port's clients
  // make it hold (front/byte_budget.h); it must outlive the loops too.
  HttpServer(EventLoops& loops, Handler handler, HttpLimits limits, HttpMetrics& metrics,
             ByteBudget* budget = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Admin connections open at once; more are refused with 503. Few: probes
  // and scrapes need one or two each, and they come out of the descriptors
  // kept back from the public port's cap.
  static constexpr size_t kAdminConnections = 16;
  // Connections let in beyond a listener's cap while as many idle ones,
  // closed to make room for them, are on their way out.
  static constexpr size_t kEvictionsInFlight = 8;

  // Listens on `host:port` for `handler` on the first loop, before serving
  // starts. Its requests are not counted, its connections are capped at
  // kAdminConnections, and it keeps answering while the server drains (a
  // readiness probe must see that).
  Status ListenAdmin(const std::string& address, Handler handler);

  // Listens on ":port" and serves until Shutdown has finished, an accept
  // loop fails for good, or the first loop is stopped. Runs the first loop
  // on the calling thread and each other one on a thread of its own.
  // Returns success after a Shutdown, else the failure (or "server
  // stopped").
  Status ListenAndServe(const std::string& port);

  // Starts a graceful stop bounded by `grace`; call on the first loop's
  // thread, once. Once every connection has closed, the loops keep running
  // until `settled` is true (asked every 5 ms, for at most two seconds), so
  // that work the requests left behind can finish.
  void Shutdown(std::chrono::steady_clock::duration grace, std::function<bool()> settled = nullptr);

  // True from Shutdown on.
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  struct Loop;

  boost::asio::awaitable<void> Drain(std::chrono::steady_clock::duration grace,
                                     std::function<bool()> settled);
  // Runs `f(loop)` on each loop's own thread.
  template <typename F>
  void OnEachLoop(F f);
  void StopLoops();

  EventLoops& event_loops_;
  boost::asio::io_context& ioc_;  // the first loop
  Listener public_;
  Listener admin_;
  HttpMetrics& metrics_;
  std::atomic<bool> draining_{false};
  bool stopped_gracefully_ = false;
  std::vector<std::unique_ptr<Loop>> loops_;  // the first is ioc_'s
  std::unique_ptr<boost::asio::ip::tcp::acceptor> admin_acceptor_;
  LoopSessions admin_sessions_;
  ConnectionCount admin_connections_;
};

}  // namespace tarvelin
