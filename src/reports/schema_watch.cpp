#include "reports/schema_watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

#include "reports/case_report_repository.h"

namespace tarvelin::reports {

namespace asio = boost::asio;

namespace {

// A question about the table is a few rows of information_schema; one that
// takes longer waits on a busy pool or a stalled server, and the next
// interval asks again.
constexpr auto kQuestionLimit = std::chrono::seconds(5);
// Statements that keep meeting a moved schema ask again at most this often.
constexpr auto kRecheckGap = std::chrono::seconds(1);

}  // namespace

StatementPlan StatementPlan::For(const TableShape& shape) {
  StatementPlan plan;
  plan.form = shape.form;
  if (shape.form == SqlForm::kIndexed) {
    plan.count_hint = IndexHint(shape.partner_leading);
    plan.ids_first = shape.case_id_unique;
  }
  return plan;
}

SchemaWatch::SchemaWatch(const TableShape& shape)
    : pool_(nullptr),
      interval_(Clock::duration::zero()),
      timer_(asio::system_executor()),
      question_limit_(asio::system_executor()) {
  Publish(shape);
}

SchemaWatch::SchemaWatch(database::Pool* pool, asio::any_io_executor ex, Clock::duration interval)
    : pool_(pool),
      strand_(asio::make_strand(ex)),
      interval_(interval),
      timer_(strand_),
      question_limit_(strand_) {
  Publish(TableShape());
}

asio::awaitable<void> SchemaWatch::Refresh() {
  if (pool_ == nullptr) co_return;
  Context ctx(co_await asio::this_coro::executor);
  if (std::optional<TableShape> shape = co_await AskTableShape(*pool_, ctx)) Publish(*shape);
}

void SchemaWatch::Start() {
  if (pool_ == nullptr) return;
  asio::post(strand_, [this] { Arm(); });
}

void SchemaWatch::Arm() {
  if (stopped_) return;
  timer_.expires_after(interval_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    AskSoon();
    Arm();
  });
}

void SchemaWatch::Recheck() {
  if (pool_ == nullptr || recheck_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [this] {
    recheck_posted_.store(false, std::memory_order_release);
    if (Clock::now() - last_asked_ >= kRecheckGap) AskSoon();
  });
}

void SchemaWatch::Stop() {
  if (pool_ == nullptr) return;
  asio::post(strand_, [this] {
    stopped_ = true;
    timer_.cancel();
    if (question_) question_->Cancel();
  });
}

void SchemaWatch::AskSoon() {
  if (stopped_ || asking_.load(std::memory_order_relaxed)) return;
  asking_.store(true, std::memory_order_release);
  last_asked_ = Clock::now();
  asio::co_spawn(strand_, Ask(), asio::detached);
}

asio::awaitable<void> SchemaWatch::Ask() {
  question_.emplace(strand_);
  const uint64_t number = ++questions_;
  question_limit_.expires_after(kQuestionLimit);
  // A limit that fired just as the answer came may still be queued; it
  // must not cancel a later question.
  question_limit_.async_wait([this, number](boost::system::error_code ec) {
    if (!ec && number == questions_ && question_) question_->Cancel(Context::Reason::kDeadline);
  });
  const std::optional<TableShape> shape = co_await AskTableShape(*pool_, *question_);
  question_limit_.cancel();
  question_.reset();
  if (shape) Publish(*shape);
  asking_.store(false, std::memory_order_release);
}

void SchemaWatch::Publish(const TableShape& shape) {
  StatementPlan plan = StatementPlan::For(shape);
  std::lock_guard lock(plans_mu_);
  for (const auto& known : plans_) {
    if (*known == plan) {
      current_.store(known.get(), std::memory_order_release);
      return;
    }
  }
  plans_.push_back(std::make_unique<const StatementPlan>(std::move(plan)));
  current_.store(plans_.back().get(), std::memory_order_release);
}

}  // namespace tarvelin::reports
