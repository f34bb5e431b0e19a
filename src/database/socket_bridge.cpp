#include "database/socket_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <shared_mutex>

#include "database/cancellable.h"
#include "shared/descriptor_guard.h"

namespace tarvelin::database {

namespace asio = boost::asio;

Error WakeError(Wake w, const Context* ctx) {
  switch (w) {
    case Wake::kCanceled:
      return Context::CanceledError(ctx);
    case Wake::kTimedOut:
      return Error("i/o timeout: the server did not answer in time", Error::Kind::kDatabase);
    default:
      return Error("invalid connection: waiting on the socket failed", Error::Kind::kDatabase);
  }
}

struct CallBounds::State {
  State(asio::any_io_executor ex, SocketBridge& b) : timer(ex), bridge(b) {}
  asio::steady_timer timer;
  SocketBridge& bridge;
  bool timed_out = false;
  bool done = false;
};

CallBounds::~CallBounds() {
  if (state_) {
    state_->done = true;
    state_->timer.cancel();
  }
}

void CallBounds::ArmDeadline(asio::any_io_executor strand, SocketBridge& bridge,
                             Clock::duration timeout) {
  state_ = std::make_shared<State>(strand, bridge);
  state_->timer.expires_after(timeout);
  state_->timer.async_wait([s = state_](boost::system::error_code ec) {
    if (ec || s->done) return;
    s->timed_out = true;
    s->bridge.CancelWait();
  });
}

bool CallBounds::timed_out() const { return state_ && state_->timed_out; }

SocketBridge::SocketBridge(asio::any_io_executor ex, MYSQL* mysql)
    : ex_(ex), mysql_(mysql), socket_(ex) {}

SocketBridge::~SocketBridge() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void SocketBridge::CancelWait() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

bool SocketBridge::MoveTo(asio::any_io_executor ex) {
  if (fd_ >= 0) {
    // A duplicate goes to the new loop before the old one lets go, so a
    // failure leaves the socket watched where it was.
    const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    asio::posix::stream_descriptor moved(ex);
    boost::system::error_code ec;
    moved.assign(own, ec);
    if (ec) {
      ::close(own);
      return false;
    }
    socket_.close(ec);
    socket_ = std::move(moved);
    fd_ = own;
  }
  ex_ = ex;
  return true;
}

void SocketBridge::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SocketBridge::PeerClosed() const {
  if (fd_ < 0 || broken_) return true;
  char b;
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  // End of stream, or bytes nobody asked for (the server's farewell before it
  // closes an idle connection): either way the connection is done.
  return true;
}

bool SocketBridge::SyncDescriptor() {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd == library_fd_) return fd_ >= 0 || fd < 0;
  boost::system::error_code ignored;
  socket_.close(ignored);
  fd_ = -1;
  library_fd_ = fd;
  if (fd < 0) return true;
  // The event loop watches a duplicate of its own. The client library closes
  // its descriptor by itself when the connection fails, and another thread
  // may get that number at once; forgetting a borrowed number afterwards
  // would then unregister that thread's socket from the event loop.
  const int own = [fd] {
    const std::shared_lock guard(DescriptorGuard());
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }();
  if (own < 0) return false;
  socket_.assign(own, ignored);
  if (ignored) {
    ::close(own);
    return false;
  }
  fd_ = own;
  return true;
}

asio::awaitable<std::pair<Wake, int>> SocketBridge::WaitFor(int status, CallBounds& bounds) {
  Context* ctx = bounds.ctx();
  // Cancel runs on this strand too, so checking first closes the gap between
  // a cancellation and the start of the wait.
  if (ctx != nullptr && ctx->canceled()) co_return std::pair{Wake::kCanceled, 0};
  if (bounds.timed_out()) co_return std::pair{Wake::kTimedOut, 0};

  boost::system::error_code ec;
  const SlotLease lease(ctx);
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0) {
    // The client library asked only for a timeout of its own.
    asio::steady_timer t(ex_);
    t.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
    co_await t.async_wait(CancellableBy(lease, ec));
    if (ec && ctx != nullptr && ctx->canceled()) co_return std::pair{Wake::kCanceled, 0};
    co_return std::pair{Wake::kReady, MYSQL_WAIT_TIMEOUT};
  }
  const bool want_write = (status & MYSQL_WAIT_WRITE) != 0;
  const auto type = want_write ? asio::posix::stream_descriptor::wait_write
                               : asio::posix::stream_descriptor::wait_read;
  co_await socket_.async_wait(type, CancellableBy(lease, ec));
  if (ec) {
    if (ctx != nullptr && ctx->canceled()) co_return std::pair{Wake::kCanceled, 0};
    if (bounds.timed_out()) co_return std::pair{Wake::kTimedOut, 0};
    co_return std::pair{Wake::kFailed, 0};
  }
  co_return std::pair{Wake::kReady, want_write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ};
}

asio::awaitable<Wake> SocketBridge::Drive(int status, Cont cont, CallBounds& bounds) {
  while (status != 0) {
    if (!SyncDescriptor()) {
      // Out of descriptors: the library's own socket is still open, so
      // ending it there makes the call fail at once.
      ::shutdown(library_fd_, SHUT_RDWR);
      Abandon(status, cont);
      co_return Wake::kFailed;
    }
    auto [wake, events] = co_await WaitFor(status, bounds);
    if (wake != Wake::kReady) {
      Abandon(status, cont);
      co_return wake;
    }
    status = cont(events);
  }
  co_return Wake::kReady;
}

void SocketBridge::Abandon(int status, const Cont& cont) {
  broken_ = true;
  Shutdown();
  // Every read and write now fails at once, so the call ends within a few
  // steps; the bound only guards against a library that would not.
  for (int i = 0; status != 0 && i < 1000; ++i) {
    status = cont(status &
                  (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT));
  }
}

}  // namespace tarvelin::database
