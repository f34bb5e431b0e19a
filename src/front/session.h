#pragma once
// One client connection: reads requests one after another, runs the handler
// chain for each while a PeerWatch looks after the client, writes the answers
// in order and skips request bodies, within the server's limits.
//
// A Session lives in its connection's coroutine on the event loop that accepted
// it, which runs on one thread; nothing else touches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "front/handler.h"
#include "front/peer_watch.h"
#include "shared/context.h"

namespace tarvelin {

class RequestParser;

struct HttpLimits {
  std::chrono::steady_clock::duration read_header = std::chrono::seconds(10);
  std::chrono::steady_clock::duration read_request = std::chrono::seconds(15);
  // From the end of a request's header until its answer is written; a
  // handler still running then has its request cancelled.
  std::chrono::steady_clock::duration write_response = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  size_t header_bytes = 1 << 20;
  // Bytes the server still reads to skip an unread body (framing included)
  // and keep the connection alive; past that it closes the connection.
  size_t discard_body_bytes = 256 << 10;
  // Client connections open at once; more are refused with 503.
  size_t max_connections = 16384;
};

class Session final : private Context::Watcher {
 public:
  Session(boost::asio::ip::tcp::socket socket, boost::asio::any_io_executor strand,
          const Handler& handler, const HttpLimits& limits);

  boost::asio::awaitable<void> Run();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Waits, up to the idle limit, for the first bytes of the next request.
  boost::asio::awaitable<bool> WaitForRequest();
  // Answers one parsed request head into res_; false when the target was
  // unusable and a 400 has been written instead.
  boost::asio::awaitable<bool> Dispatch(const RequestParser& parser, TimePoint deadline);
  // Runs the handler chain; the PeerWatch runs beside it from the request's
  // first database wait on.
  boost::asio::awaitable<void> Handle(Request& req, TimePoint deadline);
  void StartWatching() override;
  boost::asio::awaitable<bool> Write(unsigned version, bool close, bool head_only);
  boost::asio::awaitable<void> WritePlainError(unsigned status);
  boost::asio::awaitable<bool> SkipBody(RequestParser& parser, TimePoint deadline);
  // Gives back read-buffer memory that one large request left behind.
  void TrimBuffer();

  boost::asio::any_io_executor strand_;  // every step of this connection runs here
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const Handler& handler_;
  const HttpLimits& limits_;
  Context ctx_;
  PeerWatch watch_;
  TimePoint watch_deadline_;
  boost::asio::cancellation_signal stop_watch_;
  boost::asio::steady_timer watch_ended_;
  bool watching_ = false;
  Response res_;
  std::string head_;  // status line and headers, reused across requests
};

}  // namespace tarvelin
