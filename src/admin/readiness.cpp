/*
 * Runs the database check in the background and answers from its stored outcome. Ready and Figures
 * both call StartIfDue, which may spawn Run; Run stores the outcome and wakes those waiting on
 * done_. The shared fields have no lock, so all of this must stay on one event loop.
 */
#include "admin/readiness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvelin::admin {

namespace asio = boost::asio;

Readiness::Readiness(asio::any_io_executor loop, database::Pool& pool, std::string check_sql,
                     std::optional<std::chrono::milliseconds> max_replica_lag)
    : loop_(loop),
      probe_(loop, pool, std::move(check_sql), max_replica_lag),
      watch_lag_(max_replica_lag.has_value()),
      done_(loop) {
  StartIfDue();
}

void Readiness::StartIfDue() {
  const auto now = Clock::now();
  if (running_ || (last_start_ != Clock::time_point() && now - last_start_ < kCheckEvery)) return;
  running_ = true;
  last_start_ = now;
  // Set before the spawn: waiters sleep until this expiry at the latest, and Run's cancel wakes
  // them sooner.
  done_.expires_at(now + kProbeWait);
  asio::co_spawn(loop_, Run(), asio::detached);
}

asio::awaitable<void> Readiness::Run() {
  last_ = co_await probe_.Check();
  replica_lag_ = probe_.replica_lag_seconds();
  if (last_.ok()) last_ok_ = Clock::now();
  running_ = false;
  done_.cancel();
}

bool Readiness::Fresh(Clock::time_point now) const { return last_.ok() && now - last_ok_ < kFresh; }

Status Readiness::Current(Clock::time_point now) const {
  if (Fresh(now)) return Status();
  // An ok outcome can still be stale: a success at 10.0 s is fresh at 14.9 s but not at 15.0 s,
  // and then the text below applies.
  if (!last_.ok()) return last_;
  return Error("no answer for over " + std::to_string(kFresh.count()) + "s",
               Error::Kind::kUnavailable);
}

asio::awaitable<Status> Readiness::Ready() {
  StartIfDue();
  if (!Fresh(Clock::now()) && running_) {
    // as_tuple returns the cancel's error as a value, so a finished check wakes the waiter without
    // an exception.
    co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Current(Clock::now());
}

DbCheckFigures Readiness::Figures() {
  StartIfDue();
  const auto now = Clock::now();
  const Clock::time_point since = last_ok_ != Clock::time_point() ? last_ok_ : born_;
  DbCheckFigures figures;
  figures.up = Fresh(now);
  figures.last_success_age_seconds = std::chrono::duration<double>(now - since).count();
  if (watch_lag_)
    figures.replica_lag_seconds = replica_lag_ ? static_cast<double>(*replica_lag_) : -1.0;
  return figures;
}

}  // namespace tarvelin::admin
