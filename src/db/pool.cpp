#include "db/pool.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvelin::db {

namespace asio = boost::asio;

namespace {
constexpr auto kSweepInterval = std::chrono::seconds(30);
constexpr auto kKillTimeout = std::chrono::seconds(10);
}  // namespace

// One caller waiting for a connection, linked in order of arrival.
struct Pool::Waiter {
  asio::any_completion_handler<void(boost::system::error_code, Connection*)>
      handler;
  asio::any_io_executor executor;  // the caller's strand
  Context* ctx = nullptr;
  bool force_new = false;
  bool queued = true;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

Pool::Pool(asio::any_io_executor ex, ConnectParams params, PoolLimits limits)
    : ex_(ex),
      params_(std::move(params)),
      limits_(limits),
      sweep_timer_(asio::make_strand(ex)) {}

Pool::~Pool() {
  sweep_timer_.cancel();
  std::lock_guard lock(mu_);
  idle_.clear();
}

bool Pool::Expired(const Connection& c, Clock::time_point now) const {
  return now - c.created_at() >= limits_.max_lifetime ||
         now - c.returned_at() >= limits_.max_idle_time;
}

bool Pool::TryTakeLocked(bool force_new, std::unique_ptr<Connection>& out) {
  if (!force_new && !idle_.empty()) {
    out = std::move(idle_.back());
    idle_.pop_back();
    return true;
  }
  if (open_ < limits_.max_open) {
    ++open_;
    return true;  // out stays empty: the caller opens a new connection
  }
  return false;
}

void Pool::Enqueue(asio::any_io_executor caller, Context* ctx, bool force_new,
                   asio::any_completion_handler<
                       void(boost::system::error_code, Connection*)> handler) {
  std::unique_ptr<Connection> got;
  bool taken;
  auto* w = new Waiter;
  w->executor = std::move(caller);
  w->handler = std::move(handler);
  w->ctx = ctx;
  w->force_new = force_new;
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock: a connection may have come back since
    // the caller's first look.
    taken = TryTakeLocked(force_new, got);
    if (!taken) {
      w->prev = tail_;
      (tail_ != nullptr ? tail_->next : head_) = w;
      tail_ = w;
    }
  }
  if (taken) {
    w->queued = false;
    Deliver(w, std::move(got));
    return;
  }
  if (ctx != nullptr) {
    ctx->slot().assign([this, w](asio::cancellation_type) {
      Waiter* waiter = w;  // the lambda dies below; keep what it held
      {
        std::lock_guard lock(mu_);
        if (!waiter->queued) return;  // already handed on; Deliver ends it
        (waiter->prev != nullptr ? waiter->prev->next : head_) = waiter->next;
        (waiter->next != nullptr ? waiter->next->prev : tail_) = waiter->prev;
        waiter->queued = false;
      }
      auto h = std::move(waiter->handler);
      auto executor = waiter->executor;
      Context* wctx = waiter->ctx;
      delete waiter;
      wctx->slot().clear();  // destroys this lambda: only locals from here
      asio::post(executor, [h = std::move(h)]() mutable {
        std::move(h)(asio::error::operation_aborted, nullptr);
      });
    });
  }
}

void Pool::Deliver(Waiter* w, std::unique_ptr<Connection> conn) {
  asio::post(w->executor, [this, w, c = conn.release()]() mutable {
    std::unique_ptr<Connection> owned(c);
    if (w->ctx != nullptr) w->ctx->slot().clear();
    auto h = std::move(w->handler);
    const bool canceled = w->ctx != nullptr && w->ctx->canceled();
    delete w;
    if (canceled) {
      // The request went away while the connection was on its way.
      if (owned) {
        Release(std::move(owned));
      } else {
        FreeSlot();
      }
      std::move(h)(asio::error::operation_aborted, nullptr);
      return;
    }
    std::move(h)(boost::system::error_code(), owned.release());
  });
}

asio::awaitable<Pool::Taken> Pool::Acquire(Context* ctx, bool force_new) {
  for (;;) {
    if (ctx != nullptr && ctx->canceled())
      co_return Taken{nullptr, Error(Context::kCanceledText)};
    std::unique_ptr<Connection> conn;
    bool taken;
    {
      std::lock_guard lock(mu_);
      taken = TryTakeLocked(force_new, conn);
    }
    if (!taken) {
      boost::system::error_code ec;
      asio::any_io_executor caller = co_await asio::this_coro::executor;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      Connection* c = co_await asio::async_initiate<
          decltype(token), void(boost::system::error_code, Connection*)>(
          [this, ctx, force_new, caller](auto handler) {
            Enqueue(caller, ctx, force_new, std::move(handler));
          },
          token);
      if (ec) co_return Taken{nullptr, Error(Context::kCanceledText)};
      conn.reset(c);
    }
    if (conn) {
      // An idle connection may have been closed by the server meanwhile
      // (restart, wait_timeout); such a one is dropped before anything is
      // sent on it.
      if (Expired(*conn, Clock::now()) || conn->PeerClosed()) {
        conn.reset();
        FreeSlot();
        continue;
      }
      co_return Taken{std::move(conn), std::nullopt};
    }
    Opened opened = co_await Connection::Open(ex_, params_, ctx,
                                              limits_.connect_timeout);
    if (!opened.conn) {
      FreeSlot();
      co_return Taken{nullptr, std::move(opened.error),
                      opened.closed_before_greeting};
    }
    co_return Taken{std::move(opened.conn), std::nullopt};
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  const auto now = Clock::now();
  if (conn->broken() || now - conn->created_at() >= limits_.max_lifetime) {
    conn.reset();
    FreeSlot();
    return;
  }
  conn->set_returned_at(now);
  Waiter* w = nullptr;
  {
    std::lock_guard lock(mu_);
    // A waiter that asked for a new connection gets the slot instead.
    if (head_ != nullptr && !head_->force_new) {
      w = head_;
      head_ = w->next;
      (head_ != nullptr ? head_->prev : tail_) = nullptr;
      w->queued = false;
    } else if (head_ == nullptr && idle_.size() < limits_.max_idle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  if (w != nullptr) {
    Deliver(w, std::move(conn));
    return;
  }
  conn.reset();
  FreeSlot();
}

void Pool::FreeSlot() {
  Waiter* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (head_ == nullptr) {
      --open_;
      return;
    }
    w = head_;
    head_ = w->next;
    (head_ != nullptr ? head_->prev : tail_) = nullptr;
    w->queued = false;
  }
  Deliver(w, nullptr);  // the waiter opens a new connection in this slot
}

void Pool::Finish(std::unique_ptr<Connection> conn) {
  if (conn->abandoned_mid_statement()) {
    const unsigned long id = conn->thread_id();
    conn.reset();
    KillAbandoned(id);
    return;
  }
  Release(std::move(conn));
}

void Pool::KillAbandoned(unsigned long thread_id) {
  // Closing the socket alone leaves the server running the statement until
  // it next writes to the client, so a slow search given up by many clients
  // would still load it. The abandoned connection's slot carries the
  // connection that sends the KILL, which then joins the pool as usual.
  asio::co_spawn(
      asio::make_strand(ex_),
      [this, thread_id]() -> asio::awaitable<void> {
        Opened opened =
            co_await Connection::Open(ex_, params_, nullptr, limits_.connect_timeout);
        if (!opened.conn) {
          FreeSlot();
          co_return;
        }
        co_await opened.conn->Execute("KILL QUERY " + std::to_string(thread_id),
                                      kKillTimeout);
        Release(std::move(opened.conn));
      },
      asio::detached);
}

asio::awaitable<QueryOutcome> Pool::Query(Context& ctx, std::string_view sql,
                                          std::span<const Arg> args,
                                          RowReader& reader) {
  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kTries - 1;
    Taken t = co_await Acquire(&ctx, /*force_new=*/last);
    if (!t.conn) {
      if (t.closed_before_greeting && !last) continue;
      co_return QueryOutcome{std::move(*t.error)};
    }
    QueryOutcome out = co_await t.conn->Query(ctx, sql, args, reader);
    Finish(std::move(t.conn));
    if (!out.dead_before_send || last) co_return out;
  }
}

asio::awaitable<Status> Pool::Ping() {
  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kTries - 1;
    Taken t = co_await Acquire(nullptr, /*force_new=*/last);
    if (!t.conn) {
      if (t.closed_before_greeting && !last) continue;
      co_return std::move(*t.error);
    }
    Status s = co_await t.conn->Ping(nullptr, limits_.connect_timeout);
    Finish(std::move(t.conn));
    co_return s;
  }
}

void Pool::StartHousekeeping() {
  sweep_timer_.expires_after(kSweepInterval);
  sweep_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    Sweep();
    StartHousekeeping();
  });
}

void Pool::Sweep() {
  std::vector<std::unique_ptr<Connection>> doomed;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto keep = idle_.begin();
    for (auto& c : idle_) {
      if (Expired(*c, now)) {
        doomed.push_back(std::move(c));
        --open_;
      } else {
        *keep++ = std::move(c);
      }
    }
    idle_.erase(keep, idle_.end());
  }
  // Closed outside the lock: closing writes a farewell to the server.
}

}  // namespace tarvelin::db
