#include "front/peer_watch.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace tarvelin::front {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Where bytes past the read-ahead bound go: read only to be dropped, so one
// buffer serves every connection of the thread.
thread_local char tl_dropped[16 << 10];
}  // namespace

asio::awaitable<void> PeerWatch::Run(std::chrono::steady_clock::time_point deadline) {
  // It waits for readability and then reads without waiting, so no buffer is
  // ever lent to a pending read.
  stopped_ = false;
  dropped_ = false;
  asio::steady_timer deadline_timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    auto woke = co_await (socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple) ||
                          deadline_timer.async_wait(kTuple));
    if (stopped_) co_return;
    if (woke.index() == 1) {
      ctx_.Cancel(Context::Reason::kDeadline);
      co_return;
    }
    if (auto [ec] = std::get<0>(woke); ec) {
      ctx_.Cancel();
      co_return;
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
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    ctx_.Cancel();  // end of stream or a reset: the client went away
    co_return;
  }
}

}  // namespace tarvelin::front
