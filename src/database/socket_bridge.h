#pragma once
// The bridge between Connector/C's non-blocking calls and the Asio event
// loop: a started call is driven to its end by waiting, from the calling
// coroutine, on the client library's socket for what the library asked.

#include <mysql.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin::database {

using Clock = std::chrono::steady_clock;

// How a wait on the socket ended.
enum class Wake { kReady, kCanceled, kTimedOut, kFailed };

// The error a caller sees for a wait that did not end kReady.
Error WakeError(Wake w, const Context* ctx);

// Calls the _cont function that matches a started call with the events that
// occurred, and returns what the library wants next (0 when done).
using Cont = std::function<int(int)>;

class SocketBridge;

// Bounds one call by a request's cancellation and, optionally, a deadline.
// The deadline timer cancels the socket wait in progress; all of it runs on
// the calling coroutine's strand.
class CallBounds {
 public:
  explicit CallBounds(Context* ctx) : ctx_(ctx) {}
  ~CallBounds();
  CallBounds(const CallBounds&) = delete;
  CallBounds& operator=(const CallBounds&) = delete;

  void ArmDeadline(boost::asio::any_io_executor strand, SocketBridge& bridge,
                   Clock::duration timeout);

  Context* ctx() const { return ctx_; }
  bool timed_out() const;

 private:
  struct State;
  Context* ctx_;
  std::shared_ptr<State> state_;
};

// Watches one client library handle's socket. Any call that ends without
// kReady leaves the bridge broken(): the connection cannot be reused.
class SocketBridge {
 public:
  SocketBridge(boost::asio::any_io_executor ex, MYSQL* mysql);
  ~SocketBridge();
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // Drives a call started with `status` until it ends or its wait fails.
  boost::asio::awaitable<Wake> Drive(int status, Cont cont, CallBounds& bounds);
  // Stops the socket wait in progress (the deadline's doing).
  void CancelWait();
  // Hands the socket's watch to the event loop of `ex`; no wait may be in
  // progress. False, with the watch left where it was, when the loop could
  // not take it (out of descriptors).
  bool MoveTo(boost::asio::any_io_executor ex);
  // Ends both directions of the socket, so pending reads and writes fail.
  void Shutdown();
  // True when the socket shows the server has closed its side or a failure
  // is pending, without blocking.
  bool PeerClosed() const;

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  // Waits for what the client library asked for in `status`, and returns
  // the events that occurred for the matching _cont call.
  boost::asio::awaitable<std::pair<Wake, int>> WaitFor(int status, CallBounds& bounds);
  // Makes the socket fail every read and write, then runs the suspended call
  // to its end so the client library is left in a state it can close.
  void Abandon(int status, const Cont& cont);
  // Follows the client library's socket; false when it cannot be watched.
  bool SyncDescriptor();

  boost::asio::any_io_executor ex_;
  MYSQL* mysql_;
  boost::asio::posix::stream_descriptor socket_;
  int fd_ = -1;          // socket_'s descriptor: a duplicate of the library's, ours
  int library_fd_ = -1;  // the client library's descriptor, as last seen
  bool broken_ = false;
};

}  // namespace tarvelin::database
