// The pool's queue of callers waiting for a connection: who waits, who is
// served next, how a waiter leaves when its request gives up, and who is
// refused because too many wait already.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "database/cancellable.h"
#include "database/pool.h"
#include "database/pool_waiter.h"

namespace tarvelin::database {

namespace asio = boost::asio;

namespace {
// A connection given back goes to a waiter on its own event loop first, but
// the oldest waiter is passed over at most this often, and only so many
// waiters are looked at.
constexpr int kMaxPassOvers = 4;
constexpr int kLookAhead = 16;
constexpr const char* kTooManyWaiters = "sql: too many requests waiting for a database connection";
}  // namespace

log::TallyWords Pool::RefusedWaiterWords(size_t max_waiters) {
  return {"refused", "request", "requests",
          "at the database waiter bound (DB_MAX_WAITERS=" + std::to_string(max_waiters) + ")"};
}

void Pool::Deliver(Waiter* w, std::unique_ptr<Connection> conn) {
  // Runs on the waiter's strand, where the waiting coroutine reads it.
  asio::post(w->strand, [w, c = conn.release()] {
    w->conn.reset(c);
    w->delivered = true;
    w->wake.cancel();
  });
}

asio::awaitable<Error> Pool::Refuse(asio::any_io_executor strand, Context* ctx) {
  waiters_refused_.Add();
  asio::steady_timer pause(strand, limits_.refusal_pause);
  boost::system::error_code ec;
  {
    const SlotLease lease(ctx);
    co_await pause.async_wait(CancellableBy(lease, ec));
  }
  if (ctx != nullptr && ctx->canceled()) co_return ctx->CanceledError();
  co_return Error(kTooManyWaiters);
}

Pool::Waiter* Pool::PickWaiterLocked(const void* loop) {
  if (head_->passed_over >= kMaxPassOvers) return head_;
  int looked = 0;
  for (Waiter* w = head_; w != nullptr && looked < kLookAhead; w = w->next, ++looked) {
    if (w->loop == loop && !w->force_new) {
      if (w != head_) ++head_->passed_over;
      return w;
    }
  }
  return head_;
}

void Pool::UnlinkLocked(Waiter* w) {
  (w->prev != nullptr ? w->prev->next : head_) = w->next;
  (w->next != nullptr ? w->next->prev : tail_) = w->prev;
  w->queued = false;
  --waiting_;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::Wait(asio::any_io_executor strand,
                                                                Context* ctx, bool force_new) {
  Waiter w(strand);
  w.force_new = force_new;
  std::unique_ptr<Connection> got;
  std::unique_ptr<Connection> evicted;
  bool taken = false;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock: a connection may have come back since
    // the caller's first look.
    taken = TryTakeLocked(force_new, w.loop, got, evicted);
    full = !taken && waiting_ >= limits_.max_waiters;
    if (!taken && !full) {
      w.prev = tail_;
      (tail_ != nullptr ? tail_->next : head_) = &w;
      tail_ = &w;
      ++waiting_;
    }
  }
  CloseInSlot(std::move(evicted));  // closed outside the lock
  if (taken) co_return std::move(got);
  if (full) {
    Error refused = co_await Refuse(strand, ctx);
    co_return refused;
  }
  boost::system::error_code ec;
  {
    const SlotLease lease(ctx);
    co_await w.wake.async_wait(CancellableBy(lease, ec));
  }
  if (w.delivered) {
    if (ctx != nullptr && ctx->canceled()) {
      // The request went away while the connection was on its way.
      Return(std::move(w.conn));
      co_return ctx->CanceledError();
    }
    co_return std::move(w.conn);
  }
  // Cancelled by the request. Leave the queue, unless the pool has already
  // picked this waiter; then wait for what it sends and pass it on.
  bool picked;
  {
    std::lock_guard lock(mu_);
    picked = !w.queued;
    if (!picked) UnlinkLocked(&w);
  }
  if (picked) {
    while (!w.delivered) {
      co_await w.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Return(std::move(w.conn));
  }
  co_return Context::CanceledError(ctx);
}

}  // namespace tarvelin::database
