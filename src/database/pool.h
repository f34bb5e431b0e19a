#pragma once
// The one pool of MariaDB connections that all requests share.
//
// At most `max_open` connections exist, busy and idle together. A caller that
// finds none free waits without blocking a thread until one is given back or
// its own request is cancelled. A connection lives on one event loop, at
// first that of the request that opened it, and goes to callers on that loop
// first: idle, the most recent of theirs; given back, the oldest waiter of
// theirs, unless the oldest waiter of all has been passed over a few times
// already. Otherwise callers are served in order of arrival. A connection
// taken by a caller on another loop moves to the caller's loop while its own
// loop watches two or more connections than the caller's, so the
// connections spread over the loops that use them, whichever loop opened
// them. A connection that failed or was abandoned mid-statement is closed,
// never given back; if the server may still be running that statement, the
// pool asks it to stop with "KILL CONNECTION" over another connection.
//
// Safe for use from every event-loop thread; the pool's own lock guards only
// its bookkeeping and is never held across I/O.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "database/pool_figures.h"
#include "shared/histogram.h"
#include "shared/limit_defaults.h"
#include "shared/log.h"

namespace tarvelin::database {

struct PoolLimits {
  int max_open = 25;
  size_t max_idle = 10;
  Clock::duration max_lifetime = std::chrono::minutes(30);
  Clock::duration max_idle_time = std::chrono::minutes(10);
  // Bounds opening a connection (TCP, greeting, login, SET NAMES) and the
  // start-up ping, so a server that accepts and then stays silent cannot hang
  // a request or the start-up.
  Clock::duration connect_timeout = limit_defaults::kDbConnectTimeout;
  // Callers queued for a connection at most; one more fails rather than
  // pile up behind a database that has stopped answering.
  size_t max_waiters = limit_defaults::kDbMaxWaiters;
  // How long a caller refused at that bound waits before it hears so, as
  // HAProxy's tarpit does. Clients that retry at once would otherwise make
  // the refusals the event loops' and the host's main work, and starve the
  // requests that were let in.
  Clock::duration refusal_pause = std::chrono::seconds(4);
};

class Pool {
 public:
  Pool(boost::asio::any_io_executor ex, ConnectParams params, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one statement. A try that finds its connection dead before the
  // statement could be sent (kUnavailable) is repeated: two tries on a
  // pooled or new connection, then one on a new connection. A request that
  // gives up gets its context's error, of kind kCanceled or kDeadline.
  boost::asio::awaitable<Status> Query(Context& ctx, std::string_view sql,
                                       std::span<const Arg> args, RowReader& reader,
                                       Reuse keep = Reuse::kPrepareEachTime);

  // Opens (or takes) a connection, pings the server and gives it back. A
  // server that closes the connection before its greeting gets three tries.
  boost::asio::awaitable<Status> Ping(boost::asio::any_io_executor strand);

  // Starts the periodic closing of connections past their lifetime or idle
  // time.
  void StartHousekeeping();

  // Callers queued for a connection right now. For tests and metrics, which
  // watch the queue from outside; the pool itself never asks.
  size_t waiting() const;

  // KILLs of abandoned connections not yet sent and answered. A process
  // that stops its loops first leaves their statements running on the
  // server, so shutdown waits for this to reach 0.
  size_t kills_in_flight() const { return kills_in_flight_->load(std::memory_order_acquire); }

  // The pool's figures for the metrics page: connections open, idle and in
  // use, callers waiting and their wait, connections opened and closed,
  // failed statements, callers refused at the waiter bound, failed openings
  // by cause.
  PoolFigures Figures() const;

  // For the readiness probe, which opens a connection of its own beside the
  // pool's, to the same server with the same login and bounds, and counts
  // its failed openings with the pool's.
  const ConnectParams& params() const { return params_; }
  Clock::duration connect_timeout() const { return limits_.connect_timeout; }
  ConnectFailures& connect_failures() { return connect_failures_; }

 private:
  struct Waiter;
  using Use = std::function<boost::asio::awaitable<Status>(Connection&)>;

  // Runs `use` on a connection. A try that failed before anything reached
  // the server is repeated: two tries on a pooled or new connection, then
  // one on a new connection.
  boost::asio::awaitable<Status> WithConnection(boost::asio::any_io_executor strand, Context* ctx,
                                                Use use);
  // `strand` is the caller's; ctx may be null when no request is waiting.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Acquire(
      boost::asio::any_io_executor strand, Context* ctx, bool force_new);
  // Under mu_: an idle connection or a free slot, if there is one. A caller
  // that needs a new connection may take the slot of an idle one, which
  // comes back in `evicted` for the caller to close outside the lock.
  // An idle connection of the caller's `loop` is taken first.
  bool TryTakeLocked(bool force_new, const void* loop, std::unique_ptr<Connection>& out,
                     std::unique_ptr<Connection>& evicted);
  // Queues the caller until a connection or a slot comes its way (an empty
  // pointer means a slot). Fails when its request is cancelled or when too
  // many callers wait already.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Wait(
      boost::asio::any_io_executor strand, Context* ctx, bool force_new);
  void Deliver(Waiter* w, std::unique_ptr<Connection> conn);
  // How the log words the callers refused at the waiter bound.
  static log::TallyWords RefusedWaiterWords(size_t max_waiters);
  // Refuses a caller at the waiter bound, once the refusal pause is over or
  // its request gave up: the error to fail it with.
  boost::asio::awaitable<Error> Refuse(boost::asio::any_io_executor strand, Context* ctx);
  // Under mu_, with a waiter queued: who gets a connection of `loop`.
  Waiter* PickWaiterLocked(const void* loop);
  void UnlinkLocked(Waiter* w);
  // The four ways a connection or its slot leave a caller:
  // Return gives a connection (or, when empty, its slot) back after use,
  // with what the use came to. A connection that a request gave up on
  // mid-statement is closed and its statement KILLed; any other goes
  // idle, to a waiter, or is closed.
  void Return(std::unique_ptr<Connection> conn, const Status& out = Status());
  // Close closes a connection for good and frees its slot.
  void Close(std::unique_ptr<Connection> conn);
  // CloseInSlot closes a connection for good but keeps its slot taken, for
  // the caller to open a new connection in.
  void CloseInSlot(std::unique_ptr<Connection> conn);
  // FreeSlot gives up one slot of max_open, or hands it to the first waiter.
  void FreeSlot();
  // Stops a statement the server may still be running for an abandoned
  // connection, whose slot the caller still holds.
  void KillAbandoned(unsigned long thread_id);
  // Moves a connection taken by a caller on `strand` to that caller's loop,
  // when the loops' counts call for it (see above).
  void FollowCaller(Connection& conn, const boost::asio::any_io_executor& strand);
  // Counts a connection just opened, and the loop that watches it.
  void CountOpened(const Connection& conn);
  // Under mu_: the connections `loop` watches, and adding delta to them.
  int OnLoopLocked(const void* loop) const;
  void CountOnLoopLocked(const void* loop, int delta);
  bool Expired(const Connection& c, Clock::time_point now) const;
  void Sweep();

  boost::asio::any_io_executor ex_;
  const ConnectParams params_;
  const PoolLimits limits_;
  boost::asio::steady_timer sweep_timer_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recent last
  int open_ = 0;
  // Open connections by the event loop that watches them; a handful of
  // loops, so a list.
  std::vector<std::pair<const void*, int>> on_loop_;
  Waiter* head_ = nullptr;  // waiters in order of arrival
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;  // length of that queue

  // For the metrics page; the pool itself never reads them.
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> closed_{0};
  std::atomic<uint64_t> statement_errors_{0};
  Histogram wait_;
  ConnectFailures connect_failures_;
  // Callers refused because max_waiters wait already; logged once a second.
  log::Tally waiters_refused_{RefusedWaiterWords(limits_.max_waiters)};

  // Shared with each KILL's coroutine: one that a stopping process never
  // resumes is destroyed with its event loop, after the pool, and must not
  // reach into it then.
  const std::shared_ptr<std::atomic<size_t>> kills_in_flight_ =
      std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace tarvelin::database
