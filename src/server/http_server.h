#pragma once
// The HTTP/1.x front: accepts plain TCP connections on all interfaces, parses
// requests with Beast, runs the handler chain and writes its answers in
// order. Each connection runs as one coroutine on its own strand; the event
// loop runs on one thread per core.
//
// While a handler runs, the connection keeps reading: when the client closes
// its side the request's Context is cancelled, so its database work stops.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "server/handler.h"
#include "util/error.h"

namespace tarvelin {

struct HttpLimits {
  std::chrono::steady_clock::duration read_header = std::chrono::seconds(10);
  std::chrono::steady_clock::duration read_request = std::chrono::seconds(15);
  std::chrono::steady_clock::duration write_response = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  size_t header_bytes = 1 << 20;
  // Unread body bytes the server will still skip to keep a connection alive.
  size_t discard_body_bytes = 256 << 10;
};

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
};

}  // namespace tarvelin
