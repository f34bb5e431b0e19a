// The tallies' side of the log's line queue: counting events, and wording
// their lines when they are due.

#include <algorithm>
#include <string>
#include <utility>

#include "shared/decimal.h"
#include "shared/log_queue.h"

namespace tarvelin::log {

LineTally::LineTally(LineQueue& queue, TallyWords words) : queue_(queue), words_(std::move(words)) {
  queue_.Watch(*this);
}

LineTally::~LineTally() { queue_.Forget(*this); }

void LineQueue::Watch(LineTally& t) {
  std::lock_guard<std::mutex> lock(mu_);
  tallies_.push_back(&t);
}

void LineQueue::Forget(LineTally& t) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (t.pending_ > 0) {
      QueueTallyLocked(t, Clock::now());
      wake = std::exchange(writer_idle_, false);
    }
    tallies_.erase(std::find(tallies_.begin(), tallies_.end(), &t));
  }
  if (wake) wake_.notify_one();
}

void LineQueue::Count(LineTally& t) {
  t.total_.fetch_add(1, std::memory_order_relaxed);
  // Events are counted only while serving, when no caller may wait for the
  // output: the writer takes over from the first one on.
  Start();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (t.pending_++ == 0) {
      // The first event after a quiet period takes its line at once, in
      // order among the lines around it; a later one gives the writer a
      // time to wake at, which it learns now.
      const Clock::time_point now = Clock::now();
      if (t.last_line_ + tally_period_ <= now) QueueTallyLocked(t, now);
      wake = std::exchange(writer_idle_, false);
    }
  }
  Wake(wake);
}

void LineQueue::QueueTallyLocked(LineTally& t, Clock::time_point now) {
  const TallyWords& w = t.words_;
  message_.assign(w.verb).push_back(' ');
  AppendDecimal(message_, t.pending_);
  message_.append(" ").append(t.pending_ == 1 ? w.one : w.many);
  message_.append(" ").append(w.where).append(" in the last second");
  WordNotice(notice_text_, message_);
  QueueLocked({}, {}, notice_text_);
  t.pending_ = 0;
  t.last_line_ = now;
}

void LineQueue::QueueTalliesLocked(Clock::time_point now, bool every_tally) {
  for (LineTally* t : tallies_) {
    if (t->pending_ > 0 && (every_tally || t->last_line_ + tally_period_ <= now)) {
      QueueTallyLocked(*t, now);
    }
  }
}

LineQueue::Clock::time_point LineQueue::NextTallyDueLocked() const {
  Clock::time_point due = Clock::time_point::max();
  for (const LineTally* t : tallies_) {
    if (t->pending_ > 0) due = std::min(due, t->last_line_ + tally_period_);
  }
  return due;
}

}  // namespace tarvelin::log
