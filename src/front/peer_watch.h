#pragma once
// Watches a connection while its handler runs, and cancels the request's
// Context when the client goes away or when the answer could no longer be
// written in time (the deadline), so that its database work stops.
//
// Bytes that arrive meanwhile (a pipelined request, a body) are read ahead
// into the session's buffer, up to a bound and while the memory budget has
// room; past either the watch reads on and drops what comes, so that a close
// waiting behind those bytes is still seen, and the session ends the
// connection after this request's answer.
//
// Owned by a Session and run on its strand, one watch at a time. It is two
// plain waits, on the socket and on a timer, rather than a coroutine: a
// request queued for a database connection beside thousands of others holds
// only those two. The session calls Stop before it reads or writes again,
// and waits until the watch's room hears that it has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

  // The session's side of the watch.
  class Room {
   public:
    // Asked before the watch reads ahead: may the session's buffer grow to
    // `bytes`? When not (the memory budget is full), what comes is dropped
    // as past the bound.
    virtual bool ReadAheadTo(size_t bytes) = 0;
    // The watch has ended, and no wait of it is pending any more.
    virtual void WatchEnded() = 0;

   protected:
    ~Room() = default;
  };

  // `strand` is the session's, where the watch's waits complete.
  PeerWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Context& ctx,
            Room& room, const boost::asio::any_io_executor& strand)
      : socket_(socket), buffer_(buffer), ctx_(ctx), room_(room), deadline_timer_(strand) {}

  // Watches until Stop, until the client leaves or until `deadline`.
  void Start(std::chrono::steady_clock::time_point deadline);

  // From here on nothing the watch sees changes the request any more; its
  // waits are cancelled, and the room hears once they have ended.
  void Stop();

  // Whether a wait of the watch is still pending.
  bool running() const { return waits_ > 0; }

  // True when the last watch dropped bytes past the read-ahead bound: what
  // follows the request on the connection can no longer be read, so the
  // connection must end after its answer.
  bool dropped() const { return dropped_; }

 private:
  void WaitReadable();
  void Readable(const boost::system::error_code& ec);
  void DeadlinePassed(const boost::system::error_code& ec);
  // Ends the watch: cancels whichever wait is still pending.
  void End();
  // One wait has completed; the room hears when it was the last.
  void WaitDone();

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Context& ctx_;
  Room& room_;
  boost::asio::steady_timer deadline_timer_;
  int waits_ = 0;
  bool reading_ = false;  // the socket wait is pending
  bool over_ = false;
  bool dropped_ = false;
};

}  // namespace tarvelin::front
