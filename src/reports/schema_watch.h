#pragma once
// Keeps the repository's statements worded for service_cases as it is now.
// Asks the server for the table's shape (AskTableShape) at start-up, then at
// a fixed interval and soon after a statement met a schema that moved, and
// publishes the StatementPlan that the answer allows. Requests only read the
// plan in force (one atomic load); the asking runs on the watch's own strand,
// never on a request's way.
//
// Plans once published live as long as the watch, so a request may hold one
// across its waits. Only distinct plans are kept: as many as the table has
// had shapes, not as many as it was asked.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reports/table_shape.h"

namespace tarvelin::reports {

// How the repository words its statements.
struct StatementPlan {
  SqlForm form = SqlForm::kLiteral;
  // kIndexed only: " FORCE INDEX (...)" naming the partner-leading indexes
  // for the list's count, which then stays prepared; empty when there are
  // none.
  std::string count_hint;
  // kIndexed only: a deep page may pick its ids first (case_id is unique).
  bool ids_first = false;

  static StatementPlan For(const TableShape& shape);
  bool operator==(const StatementPlan&) const = default;
};

class SchemaWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Never asks: always the plan of `shape` (the literal forms by default).
  // For DB_LITERAL_SQL=true, and for tests that fix the forms.
  explicit SchemaWatch(const TableShape& shape = {});
  // Asks `pool` on a strand of `ex` every `interval`, and at most once a
  // second after Recheck. Until the first answer, the literal plan.
  SchemaWatch(database::Pool* pool, boost::asio::any_io_executor ex, Clock::duration interval);
  SchemaWatch(const SchemaWatch&) = delete;
  SchemaWatch& operator=(const SchemaWatch&) = delete;

  // The plan in force. Any thread.
  const StatementPlan& current() const { return *current_.load(std::memory_order_acquire); }

  // Start-up: asks once, now, and publishes the answer; the plan in force
  // stays when the question fails.
  boost::asio::awaitable<void> Refresh();
  // Asks again every interval from now on.
  void Start();
  // A statement met a table that is not as the plan in force says: ask
  // again soon. Any thread; cheap when a question is on its way already.
  void Recheck();
  // Stops asking and cancels a question in flight. Any thread.
  void Stop();
  // No question in flight: nothing of the watch waits on the pool. Shutdown
  // waits for this before it stops the loops.
  bool idle() const { return !asking_.load(std::memory_order_acquire); }

 private:
  // On the strand: starts a question unless one is on its way or the
  // watch stopped.
  void AskSoon();
  boost::asio::awaitable<void> Ask();
  void Publish(const TableShape& shape);
  void Arm();

  database::Pool* const pool_;  // null: never asks
  boost::asio::any_io_executor strand_;
  const Clock::duration interval_;
  boost::asio::steady_timer timer_;

  std::mutex plans_mu_;  // taken only to publish
  std::vector<std::unique_ptr<const StatementPlan>> plans_;
  std::atomic<const StatementPlan*> current_{nullptr};

  std::atomic<bool> asking_{false};
  std::atomic<bool> recheck_posted_{false};
  // On the strand only.
  bool stopped_ = false;
  Clock::time_point last_asked_{};
  std::optional<Context> question_;  // the question in flight, to cancel it
  uint64_t questions_ = 0;           // questions asked so far
  boost::asio::steady_timer question_limit_;
};

}  // namespace tarvelin::reports
