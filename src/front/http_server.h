#pragma once
// The HTTP/1.x front's listener: accepts plain TCP connections on all
// interfaces, up to a cap, and runs each as a Session, one coroutine on its
// own strand; the event loop runs on one thread per core.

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

  // Listens on ":port" and serves until the accept loop fails for good.
  // Runs `threads` event-loop threads (the calling one included). Returns the
  // failure; it never returns otherwise.
  Status ListenAndServe(const std::string& port, unsigned threads);

 private:
  boost::asio::io_context& ioc_;
  Handler handler_;
  HttpLimits limits_;
  std::atomic<size_t> open_connections_{0};
};

}  // namespace tarvelin
