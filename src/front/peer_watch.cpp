#include "front/peer_watch.h"

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <cerrno>

namespace tarvelin::front {

namespace asio = boost::asio;

namespace {
// Where bytes past the read-ahead bound go: read only to be dropped, so one
// buffer serves every connection of the thread.
thread_local char tl_dropped[16 << 10];
}  // namespace

void PeerWatch::Start(std::chrono::steady_clock::time_point deadline) {
  over_ = false;
  dropped_ = false;
  deadline_timer_.expires_at(deadline);
  ++waits_;
  deadline_timer_.async_wait([this](const boost::system::error_code& ec) { DeadlinePassed(ec); });
  WaitReadable();
}

void PeerWatch::Stop() {
  if (running() && !over_) End();
}

void PeerWatch::End() {
  over_ = true;
  deadline_timer_.cancel();
  if (reading_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // the session has no other operation pending on it
  }
}

void PeerWatch::WaitDone() {
  if (--waits_ == 0) room_.WatchEnded();
}

void PeerWatch::WaitReadable() {
  // It waits for readability and then reads without waiting, so no buffer is
  // ever lent to a pending read.
  ++waits_;
  reading_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(deadline_timer_.get_executor(),
                                         [this](const boost::system::error_code& ec) {
                                           reading_ = false;
                                           Readable(ec);
                                           WaitDone();
                                         }));
}

void PeerWatch::DeadlinePassed(const boost::system::error_code& ec) {
  if (!ec && !over_) {
    ctx_.Cancel(Context::Reason::kDeadline);
    End();
  }
  WaitDone();
}

void PeerWatch::Readable(const boost::system::error_code& ec) {
  if (over_) return;
  if (ec) {
    ctx_.Cancel();
    End();
    return;
  }
  // Past the bound the bytes are dropped but still read: the client's
  // close may wait behind them, and a full receive window would hide it.
  const bool keep =
      buffer_.size() < kReadAheadLimit && room_.ReadAheadTo(buffer_.size() + kReadChunk);
  const auto space =
      keep ? buffer_.prepare(kReadChunk) : asio::mutable_buffer(tl_dropped, sizeof tl_dropped);
  const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) {
    if (keep) {
      buffer_.commit(static_cast<size_t>(n));
    } else {
      dropped_ = true;
    }
    WaitReadable();
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    WaitReadable();
    return;
  }
  ctx_.Cancel();  // end of stream or a reset: the client went away
  End();
}

}  // namespace tarvelin::front
