#pragma once
// Watches a connection while its handler runs, and cancels the request's
// Context when the client goes away or when the answer could no longer be
// written in time (the deadline), so that its database work stops.
//
// Bytes that arrive meanwhile (a pipelined request, a body) are read ahead
// into the session's buffer, up to a bound and while the memory budget has
// room; past either the watch reads on and drops what comes, so that a close waiting behind those
// bytes is still seen, and the session ends the connection after this request's answer.
//
// Owned by a Session and run on its strand, one Run at a time. The session
// calls Stop before it reads or writes again, and awaits Run's end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

#include "shared/context.h"

namespace tarvelin::front {

class PeerWatch {
 public:
  // Bytes read ahead at most while a handler runs.
  static constexpr size_t kReadAheadLimit = 64 << 10;
  // Bytes asked of the socket per read, here and by the session.
  static constexpr size_t kReadChunk = 4096;

  // Asked before the watch reads ahead: may the session's buffer grow to
  // `bytes`? When not (the memory budget is full), what comes is dropped as
  // past the bound.
  class Room {
   public:
    virtual bool ReadAheadTo(size_t bytes) = 0;

   protected:
    ~Room() = default;
  };

  PeerWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Context& ctx,
            Room& room)
      : socket_(socket), buffer_(buffer), ctx_(ctx), room_(room) {}

  // Watches until cancelled, until the client leaves or until `deadline`.
  boost::asio::awaitable<void> Run(std::chrono::steady_clock::time_point deadline);

  // From here on nothing the watch sees changes the request any more. The
  // caller then cancels Run.
  void Stop() { stopped_ = true; }

  // True when the last Run dropped bytes past the read-ahead bound: what
  // follows the request on the connection can no longer be read, so the
  // connection must end after its answer.
  bool dropped() const { return dropped_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Context& ctx_;
  Room& room_;
  bool stopped_ = false;
  bool dropped_ = false;
};

}  // namespace tarvelin::front
