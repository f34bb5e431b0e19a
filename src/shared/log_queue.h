#pragma once
// Whole log lines on their way from the threads that log to one writer
// thread, so that an output that is slow, or not read at all, costs dropped
// lines instead of stalled callers. The memory is fixed: two halves, one
// being filled by the callers (under a lock held for the copy only) while
// the writer writes out the other. Under load the writer writes at most
// once a millisecond, all lines queued by then together.
//
// The queue also words lines of its own: how many lines it dropped, and the
// counts of LineTally, events of one kind reported at most once a period.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvelin::log {

class LineTally;

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes whole lines out, waiting for the output until `until` at most
  // (Clock::time_point::max(): as long as it takes); false when it gave up
  // before all were written. Called by one thread at a time.
  using Output = std::function<bool(std::string_view lines, Clock::time_point until)>;
  // The date-time that starts a line, read on the calling thread.
  using Head = std::string_view (*)();
  // Words a line of the queue's own around its message, without the line
  // feed, into `out` (emptied first); null: head(), a blank and the message.
  using Notice = void (*)(std::string& out, std::string_view message);

  // Queues up to half_bytes of lines while the writer writes out as many.
  // A tally's line follows its last one after `tally_period` at the soonest.
  LineQueue(size_t half_bytes, Head head, Output output, Notice notice = nullptr,
            Clock::duration tally_period = std::chrono::seconds(1));
  // Writes out everything queued, then stops the writer thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Starts the writer thread. Until then, and for good when no thread can
  // be had, each Push writes out on its caller. Safe to call again, from
  // any thread.
  void Start();

  // Queues head(), a blank, text and a line feed as one line. Once the
  // writer runs, never waits for the output: when the half being filled has
  // no room for the whole line, the line is dropped and counted, and the
  // writer says how many went in a line of its own, right after the next
  // lines it writes out.
  void Push(std::string_view text);
  // As Push, for a line formed whole by the caller: line and a line feed.
  void PushWhole(std::string_view line);

  // Writes out, on the calling thread if need be, every line queued before
  // the call and every tally's count not reported yet; returns once the
  // output has taken them, or at `until` when the output (or the writer,
  // stuck in it) does not take them by then: those lines are dropped and
  // false comes back. For the last lines of a process, whose end must not
  // wait on a reader of standard error.
  bool Flush(Clock::time_point until = Clock::time_point::max());

  // Lines dropped since the queue was made, read from any thread.
  uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  friend class LineTally;

  void Run();
  // Waits, under mu_, until there is something to write out or stopping_.
  void WaitForWork(std::unique_lock<std::mutex>& lock);
  bool HasWorkLocked(Clock::time_point now) const;
  // Writes out what is queued; the tallies' counts that are due at `now`,
  // or all of them with `every_tally`, are queued first.
  bool WriteOut(Clock::time_point until, bool every_tally);
  // Under mu_: copies head, blank, text and a line feed into the half
  // being filled, or counts the line dropped when it has no room.
  void QueueLocked(std::string_view head, std::string_view blank, std::string_view text);
  // Words a line of the queue's own (notice_), without its line feed.
  void WordNotice(std::string& out, std::string_view message) const;
  // After a line is queued: wakes the writer when `wake`, or writes out on
  // the caller before the writer runs.
  void Wake(bool wake);

  // The tallies' side, under mu_ (log_tally.cpp).
  void Watch(LineTally& t);
  void Forget(LineTally& t);
  void Count(LineTally& t);
  void QueueTallyLocked(LineTally& t, Clock::time_point now);
  void QueueTalliesLocked(Clock::time_point now, bool every_tally);
  Clock::time_point NextTallyDueLocked() const;

  const size_t half_bytes_;
  const Head head_;
  const Output output_;
  const Notice notice_;
  const Clock::duration tally_period_;

  std::mutex mu_;  // guards what follows, up to write_mu_
  std::condition_variable wake_;
  std::unique_ptr<char[]> fill_;  // the half the callers copy into
  size_t filled_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool writer_idle_ = false;  // the writer waits for a Push to wake it
  std::vector<LineTally*> tallies_;
  std::string notice_text_;  // a tally's line, worded in place
  std::string message_;      // a tally's message, worded in place

  std::mutex write_mu_;  // held while writing out; guards drain_
  std::unique_ptr<char[]> drain_;

  std::atomic<uint64_t> dropped_total_{0};
  std::once_flag start_once_;
  std::atomic<bool> started_{false};  // set once writer_ runs
  std::thread writer_;
};

// The words of a tally's line: "<verb> N <one or many> <where> in the last
// second", e.g. "refused 37 connections at the connection cap
// (HTTP_MAX_CONNECTIONS=4) in the last second".
struct TallyWords {
  std::string verb;
  std::string one;
  std::string many;
  std::string where;
};

// Events of one kind, such as refused connections, that the queue reports
// as a count in a line of its own, at most one line a period however many
// come: the first event after a quiet period goes out at once, the ones
// after it together when the period since that line has passed. Add takes
// the queue's lock for an increment and never waits for the output.
//
// Made and destroyed while its queue lives; any thread may Add. A count
// not reported yet is queued as a line when the tally ends.
class LineTally {
 public:
  LineTally(LineQueue& queue, TallyWords words);
  ~LineTally();
  LineTally(const LineTally&) = delete;
  LineTally& operator=(const LineTally&) = delete;

  void Add() { queue_.Count(*this); }
  // Events added since the tally was made, from any thread.
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend class LineQueue;

  LineQueue& queue_;
  const TallyWords words_;
  std::atomic<uint64_t> total_{0};
  uint64_t pending_ = 0;  // under the queue's lock: not reported yet
  // Under the queue's lock. Never lined yet: as long ago as the clock goes,
  // since the steady clock may have begun less than a period before.
  LineQueue::Clock::time_point last_line_ = LineQueue::Clock::time_point::min();
};

}  // namespace tarvelin::log
