#pragma once
// The HTTP/1.x front's listener: accepts plain TCP connections on all
// interfaces, or on the one address it is given, up to a cap (making room by closing the
// longest-idle kept-alive connection), and runs each as a Session, one coroutine on the event loop
// that the accept loop gave it (front/accept_loop.h). There is one event loop per thread, as many
// as APP_EVENT_LOOPS asks (front/event_loops.h); the first loop runs on the caller's thread, where
// other listeners (the admin port) may run too.
//
// Shutdown stops it gracefully: the listener closes at once, requests in
// progress are answered, idle connections close, and a request still
// running at the bound is cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/accept_loop.h"
#include "front/event_loops.h"
#include "front/handler.h"
#include "front/http_metrics.h"
#include "front/serving_state.h"
#include "front/session.h"
#include "shared/error.h"

namespace tarvelin::front {

class HttpServer {
 public:
  // Serves on `loops`, which must outlive the server. `metrics` counts the
  // public port's requests; it must outlive the loops.
  // `budget`, when given, bounds the bytes that the public port's clients
  // make it hold (front/byte_budget.h); it must outlive the loops too.
  HttpServer(EventLoops& loops, Handler handler, HttpLimits limits, HttpMetrics& metrics,
             ByteBudget* budget = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" and serves until Shutdown has finished, an
  // accept loop fails for good, or the first loop is stopped. `host` is an
  // IP address without brackets, or empty for every interface of both
  // families. Runs the first loop on the calling thread and each other one
  // on a thread of its own. Returns success after a Shutdown, else the
  // failure (or "server stopped").
  Status ListenAndServe(const std::string& host, const std::string& port);

  // Starts a graceful stop bounded by `grace`; call on the first loop's
  // thread, once. Once every connection has closed, the loops keep running
  // until `settled` is true (asked every 5 ms, for at most two seconds), so
  // that work the requests left behind can finish.
  void Shutdown(std::chrono::steady_clock::duration grace, std::function<bool()> settled = nullptr);

  // Whether it drains and the connections it has open, for any thread.
  const ServingState& state() const { return state_; }

 private:
  struct Loop;

  boost::asio::awaitable<void> Drain(std::chrono::steady_clock::duration grace,
                                     std::function<bool()> settled);
  // Runs `f(loop)` on each loop's own thread.
  template <typename F>
  void OnEachLoop(F f);
  // Gives each loop after the first a listening socket of its own on the
  // same port as `acceptor`, the first loop's.
  void ShareAcceptor(boost::asio::ip::tcp::acceptor& acceptor);
  void StopLoops();

  EventLoops& event_loops_;
  boost::asio::io_context& ioc_;  // the first loop
  Listener public_;
  ServingState state_;
  bool stopped_gracefully_ = false;
  std::vector<std::unique_ptr<Loop>> loops_;  // the first is ioc_'s
  std::vector<ServingLoop> serving_;          // loops_ as the accept loops see them
};

}  // namespace tarvelin::front
