#include "database/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/pool_waiter.h"

namespace tarvelin::database {

namespace asio = boost::asio;

namespace {
constexpr auto kSweepInterval = std::chrono::seconds(30);
// Packet buffer a connection given back may keep. Ordinary statements and
// rows stay well below it (the buffer starts at 16 KiB).
constexpr size_t kMaxKeptPacketBuffer = 64 << 10;
}  // namespace

Pool::Pool(asio::any_io_executor ex, ConnectParams params, PoolLimits limits)
    : ex_(ex), params_(std::move(params)), limits_(limits), sweep_timer_(asio::make_strand(ex)) {}

Pool::~Pool() {
  sweep_timer_.cancel();
  std::lock_guard lock(mu_);
  idle_.clear();
}

bool Pool::Expired(const Connection& c, Clock::time_point now) const {
  return now - c.created_at() >= limits_.max_lifetime ||
         now - c.returned_at() >= limits_.max_idle_time;
}

bool Pool::TryTakeLocked(bool force_new, const void* loop, std::unique_ptr<Connection>& out,
                         std::unique_ptr<Connection>& evicted) {
  if (!force_new && !idle_.empty()) {
    // The most recent of the caller's own loop, else the most recent.
    auto pick = std::prev(idle_.end());
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->loop() == loop) {
        pick = std::prev(it.base());
        break;
      }
    }
    out = std::move(*pick);
    idle_.erase(pick);
    return true;
  }
  if (open_ < limits_.max_open) {
    ++open_;
    return true;  // out stays empty: the caller opens a new connection
  }
  if (force_new && !idle_.empty()) {
    // A caller that needs a new connection takes the slot of the oldest
    // idle one rather than wait for a slot that idle connections hold.
    evicted = std::move(idle_.front());
    idle_.erase(idle_.begin());
    return true;
  }
  return false;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::Acquire(asio::any_io_executor strand,
                                                                   Context* ctx, bool force_new) {
  const auto asked = Clock::now();
  for (;;) {
    if (ctx != nullptr && ctx->canceled()) co_return ctx->CanceledError();
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Connection> evicted;
    bool taken;
    {
      std::lock_guard lock(mu_);
      taken = TryTakeLocked(force_new, EventLoopOf(strand), conn, evicted);
    }
    CloseInSlot(std::move(evicted));
    if (!taken) {
      Result<std::unique_ptr<Connection>> got = co_await Wait(strand, ctx, force_new);
      if (!got) co_return got.error();
      conn = std::move(got).value();
    }
    if (conn) {
      // An idle connection may have been closed by the server meanwhile
      // (restart, wait_timeout); such a one is dropped before anything is
      // sent on it.
      if (Expired(*conn, Clock::now()) || conn->PeerClosed()) {
        Close(std::move(conn));
        continue;
      }
      wait_.Observe(Clock::now() - asked);
      FollowCaller(*conn, strand);
      co_return std::move(conn);
    }
    wait_.Observe(Clock::now() - asked);
    // Opened on the caller's loop, which is likely to use it again.
    Result<std::unique_ptr<Connection>> opened = co_await Connection::Open(
        strand, params_, ctx, limits_.connect_timeout, &connect_failures_);
    if (opened) {
      CountOpened(*opened.value());
    } else {
      FreeSlot();
    }
    co_return opened;
  }
}

void Pool::Return(std::unique_ptr<Connection> conn, const Status& out) {
  if (!conn) {
    FreeSlot();
    return;
  }
  // A request that gave up broke its connection off mid-statement, which
  // the server may still be running.
  if (conn->broken() && !out.ok() && out.error().IsCanceled()) {
    const unsigned long id = conn->thread_id();
    CloseInSlot(std::move(conn));
    KillAbandoned(id);
    return;
  }
  const auto now = Clock::now();
  // A connection whose packet buffer one huge statement grew would keep
  // that memory while idle: it is closed rather than kept.
  if (conn->broken() || now - conn->created_at() >= limits_.max_lifetime ||
      conn->packet_buffer_bytes() > kMaxKeptPacketBuffer) {
    Close(std::move(conn));
    return;
  }
  conn->set_returned_at(now);
  Waiter* w = nullptr;
  {
    std::lock_guard lock(mu_);
    // A waiter that asked for a new connection gets the slot instead.
    if (head_ != nullptr && !head_->force_new) {
      w = PickWaiterLocked(conn->loop());
      UnlinkLocked(w);
    } else if (head_ == nullptr && idle_.size() < limits_.max_idle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  if (w != nullptr) {
    Deliver(w, std::move(conn));
    return;
  }
  Close(std::move(conn));
}

void Pool::CountOpened(const Connection& conn) {
  opened_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  CountOnLoopLocked(conn.loop(), 1);
}

int Pool::OnLoopLocked(const void* loop) const {
  for (const auto& [l, n] : on_loop_) {
    if (l == loop) return n;
  }
  return 0;
}

void Pool::CountOnLoopLocked(const void* loop, int delta) {
  for (auto& [l, n] : on_loop_) {
    if (l == loop) {
      n += delta;
      return;
    }
  }
  on_loop_.emplace_back(loop, delta);
}

void Pool::FollowCaller(Connection& conn, const asio::any_io_executor& strand) {
  const void* from = conn.loop();
  const void* to = EventLoopOf(strand);
  if (from == to) return;
  {
    std::lock_guard lock(mu_);
    // A difference of one would send connections back and forth between
    // two loops; each move costs the event loops two epoll_ctl calls.
    if (OnLoopLocked(from) < OnLoopLocked(to) + 2) return;
    CountOnLoopLocked(from, -1);
    CountOnLoopLocked(to, 1);
  }
  if (!conn.MoveTo(strand)) {
    std::lock_guard lock(mu_);
    CountOnLoopLocked(to, -1);
    CountOnLoopLocked(from, 1);
  }
}

void Pool::CloseInSlot(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  {
    std::lock_guard lock(mu_);
    CountOnLoopLocked(conn->loop(), -1);
  }
  conn.reset();
  closed_.fetch_add(1, std::memory_order_relaxed);
}

void Pool::Close(std::unique_ptr<Connection> conn) {
  CloseInSlot(std::move(conn));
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
    UnlinkLocked(w);
  }
  Deliver(w, nullptr);  // the waiter opens a new connection in this slot
}

asio::awaitable<Status> Pool::WithConnection(asio::any_io_executor strand, Context* ctx, Use use) {
  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kTries - 1;
    Result<std::unique_ptr<Connection>> taken = co_await Acquire(strand, ctx, /*force_new=*/last);
    Status out;
    if (taken) {
      out = co_await use(*taken.value());
      Return(std::move(taken).value(), out);
    } else {
      out = taken.error();
    }
    if (!out.Is(Error::Kind::kUnavailable) || last) co_return out;
  }
}

asio::awaitable<Status> Pool::Query(Context& ctx, std::string_view sql, std::span<const Arg> args,
                                    RowReader& reader, Reuse keep) {
  Status out = co_await WithConnection(
      ctx.executor(), &ctx, [&](Connection& conn) -> asio::awaitable<Status> {
        co_return co_await conn.Query(ctx, sql, args, reader, keep);
      });
  if (!out.ok() && !out.error().IsCanceled()) {
    statement_errors_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return out;
}

asio::awaitable<Status> Pool::Ping(asio::any_io_executor strand) {
  co_return co_await WithConnection(strand, nullptr,
                                    [&](Connection& conn) -> asio::awaitable<Status> {
                                      co_return co_await conn.Ping(strand, limits_.connect_timeout);
                                    });
}

size_t Pool::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

PoolFigures Pool::Figures() const {
  PoolFigures f;
  {
    std::lock_guard lock(mu_);
    f.idle = idle_.size();
    f.waiting = waiting_;
  }
  f.opened = opened_.load(std::memory_order_relaxed);
  f.closed = closed_.load(std::memory_order_relaxed);
  f.statement_errors = statement_errors_.load(std::memory_order_relaxed);
  f.connect_failures = connect_failures_.Take();
  f.refused_waiters = waiters_refused_.total();
  // Read apart from the lock, so a connection may be counted as opened and
  // not yet as idle or in use; the figures never go below zero.
  f.open = f.opened >= f.closed ? f.opened - f.closed : 0;
  f.in_use = f.open >= f.idle ? f.open - f.idle : 0;
  f.wait = wait_.Take();
  return f;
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
      } else {
        *keep++ = std::move(c);
      }
    }
    idle_.erase(keep, idle_.end());
  }
  // Closed outside the lock: closing writes a farewell to the server. Each
  // freed slot goes to a waiter, if one is queued.
  for (auto& c : doomed) Close(std::move(c));
}

}  // namespace tarvelin::database
