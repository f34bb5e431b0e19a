#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

#include "database/pool.h"

namespace tarvelin::database {

namespace asio = boost::asio;

namespace {
constexpr auto kKillTimeout = std::chrono::seconds(10);
}  // namespace

void Pool::KillAbandoned(unsigned long thread_id) {
  // Closing the socket alone leaves the server running the statement until
  // it next writes to the client, so a slow search given up by many clients
  // would still load it. The whole connection is killed, not just its
  // statement: "KILL QUERY" that overtakes a statement still in the
  // server's socket buffer finds nothing to stop, and the statement then
  // runs to its end.
  //
  // An idle connection, when there is one, sends the KILL at once and the
  // abandoned connection's slot goes to whoever waits; otherwise that slot
  // carries a new connection for it. Either joins the pool afterwards.
  std::unique_ptr<Connection> idle;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (idle) FreeSlot();
  kills_in_flight_->fetch_add(1, std::memory_order_acq_rel);
  auto strand = asio::make_strand(ex_);
  // Past the shutdown's settling wait, the loops stop with this coroutine
  // still waiting, and destroy it after the pool: nothing in its frame may
  // touch the pool then, so its count is shared, not the pool's.
  asio::co_spawn(
      strand,
      [this, thread_id, strand, conn = std::move(idle),
       in_flight = kills_in_flight_]() mutable -> asio::awaitable<void> {
        struct Done {
          std::shared_ptr<std::atomic<size_t>> n;
          ~Done() { n->fetch_sub(1, std::memory_order_acq_rel); }
        } done{in_flight};
        if (conn && (Expired(*conn, Clock::now()) || conn->PeerClosed())) {
          CloseInSlot(std::move(conn));  // its slot is kept for a new one
        }
        if (!conn) {
          Result<std::unique_ptr<Connection>> opened = co_await Connection::Open(
              strand, params_, nullptr, limits_.connect_timeout, &connect_failures_);
          if (!opened) {
            FreeSlot();
            co_return;
          }
          conn = std::move(opened).value();
          CountOpened(*conn);
        }
        const std::string kill = "KILL CONNECTION " + std::to_string(thread_id);
        co_await conn->Execute(strand, kill, kKillTimeout);
        Return(std::move(conn));
      },
      asio::detached);
}

}  // namespace tarvelin::database
