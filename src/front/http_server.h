#pragma once
// The HTTP/1.x front's listener: accepts plain TCP connections on all
// interfaces, up to a cap, and runs each as a Session, one coroutine on the
// event loop that accepted it. There is one event loop per thread, one
// thread per core; the first loop is the caller's, which start-up and the
// database pool use too.

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <string>

#include "front/handler.h"
#include "front/session.h"
#include "shared/error.h"

namespace tarvelin {

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Handler handler, HttpLimits limits);

  // Listens on ":port" and serves until an accept loop fails for good or
  // the caller's io_context is stopped. Runs `threads` event loops, the
  // caller's on the calling thread and one more per extra thread. Returns
  // the failure (or "server stopped").
  Status ListenAndServe(const std::string& port, unsigned threads);

 private:
  boost::asio::io_context& ioc_;
  Handler handler_;
  HttpLimits limits_;
  std::atomic<size_t> open_connections_{0};
};

}  // namespace tarvelin
