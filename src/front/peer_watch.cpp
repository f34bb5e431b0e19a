#include "front/peer_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace tarvelin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often a connection past its read-ahead bound is checked for a close.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

asio::awaitable<void> PeerWatch::Run(std::chrono::steady_clock::time_point deadline) {
  // It waits for readability and then reads without waiting, so no buffer is
  // ever lent to a pending read.
  stopped_ = false;
  asio::steady_timer deadline_timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (buffer_.size() >= kReadAheadLimit) {
      co_await WatchWithoutReading(deadline_timer);
      co_return;
    }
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
    auto space = buffer_.prepare(kReadChunk);
    const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(),
                             MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    ctx_.Cancel();  // end of stream or a reset: the client went away
    co_return;
  }
}

asio::awaitable<void> PeerWatch::WatchWithoutReading(asio::steady_timer& deadline) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kPollInterval);
    auto woke = co_await (tick.async_wait(kTuple) || deadline.async_wait(kTuple));
    if (stopped_) co_return;
    if (woke.index() == 1) {
      ctx_.Cancel(Context::Reason::kDeadline);
      co_return;
    }
    // POLLRDHUP reports the peer's close even with unread bytes before it.
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      ctx_.Cancel();
      co_return;
    }
  }
}

}  // namespace tarvelin
