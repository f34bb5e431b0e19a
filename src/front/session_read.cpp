// Reading a Session's requests: waiting for the first bytes of the next
// one, its head within the byte budget, and skipping a body left unread.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "front/request_parser.h"
#include "front/session.h"

namespace tarvelin::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = PeerWatch::kReadChunk;
// The most ready connections one turn of an event loop takes from the
// system: Asio's epoll reactor asks for 128 events at a time.
constexpr size_t kReadinessBatch = 128;
}  // namespace

bool Session::Hold(size_t bytes) {
  if (budget_ == nullptr) {
    held_ = bytes;
    return true;
  }
  if (bytes <= held_) {
    budget_->Give(held_ - bytes);
  } else if (!budget_->TryTake(bytes - held_)) {
    return false;
  }
  held_ = bytes;
  return true;
}

asio::awaitable<bool> Session::WaitForRequest(TimePoint deadline, bool kept_alive) {
  if (buffer_.size() > 0) co_return true;
  idle_ = true;
  bool got = false;
  if (kept_alive) {
    idle_until_ = deadline;
    loop_.idle.push_back(*this);
    ++loop_.idle_waiting;
    got = co_await ReadKeptAlive();
    --loop_.idle_waiting;
    IdleHook::unlink();
  } else {
    stream_.expires_at(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    got = !ec;
    if (got) buffer_.commit(n);
  }
  idle_ = false;
  co_return got;
}

bool Session::Crowded() const { return loop_.idle_waiting >= kReadinessBatch; }

asio::awaitable<bool> Session::ReadKeptAlive() {
  ArmIdleTimer();
  auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
  if (ec) co_return false;  // also when cancelled: the idle limit, a full server or a stop
  buffer_.commit(n);
  co_return true;
}

void Session::ArmIdleTimer() {
  if (idle_timer_set_) return;
  if (!alive_) alive_ = std::make_shared<bool>(true);
  idle_timer_set_ = true;
  idle_timer_.expires_at(idle_until_);
  idle_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    idle_timer_set_ = false;
    if (ec || !IdleHook::is_linked()) return;  // no kept-alive wait now: the next one arms it
    if (SteadyClock::now() < idle_until_) {
      ArmIdleTimer();  // this wait began after the timer was armed
      return;
    }
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  });
}

asio::awaitable<Session::HeadRead> Session::ReadHead(RequestParser& parser) {
  loop_.heads.push_back(*this);
  HeadRead out;
  for (;;) {
    const size_t used = parser.put(buffer_.data(), out.ec);
    buffer_.consume(used);
    out.bytes += used;
    if (!out.ec) {
      if (parser.is_header_done()) break;
      continue;
    }
    if (out.ec != http::error::need_more) break;
    out.ec = {};
    if (buffer_.size() >= buffer_.max_size()) {
      out.ec = http::error::buffer_overflow;  // the head is longer than allowed
      break;
    }
    const size_t want = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    // The loop's oldest unfinished heads give way, as many as it takes, or
    // this one when it is the oldest.
    while (!Hold(buffer_.size() + want) && &loop_.heads.front() != this) {
      loop_.heads.front().Shed();
    }
    if (held_ < buffer_.size() + want) {
      out.over_budget = true;
      break;
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), kTuple);
    if (shed_) ec = asio::error::operation_aborted;  // a read that came in as it was shed
    if (ec) {
      // A client that left before a whole head is owed nothing.
      out.ec = ec == asio::error::eof ? http::error::end_of_stream : ec;
      break;
    }
    buffer_.commit(n);
  }
  HeadHook::unlink();
  co_return out;
}

asio::awaitable<bool> Session::SkipBody(RequestParser& parser, TimePoint deadline) {
  // Every byte read for the body counts, framing, chunk extensions and
  // trailers included, so no shape of body can make skipping unbounded.
  size_t budget = limits_.discard_body_bytes;
  parser.eager(true);
  stream_.expires_at(deadline);
  for (;;) {
    beast::error_code ec;
    const size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (parser.is_done()) co_return true;
    if (ec && ec != http::error::need_more) co_return false;
    if (used > 0 && buffer_.size() > 0) continue;
    if (budget == 0) co_return false;
    const size_t want = std::min(kReadChunk, budget);
    if (buffer_.size() + want > buffer_.max_size()) co_return false;
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(want), kTuple);
    if (rec) co_return false;
    buffer_.commit(n);
    budget -= n;
  }
}

}  // namespace tarvelin::front
