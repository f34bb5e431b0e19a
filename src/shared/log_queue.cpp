#include "shared/log_queue.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace tarvelin::log {

namespace {
constexpr auto kGatherTime = std::chrono::milliseconds(1);
}  // namespace

LineQueue::LineQueue(size_t half_bytes, Head head, Output output, Notice notice,
                     Clock::duration tally_period)
    : half_bytes_(half_bytes),
      head_(head),
      output_(std::move(output)),
      notice_(notice),
      tally_period_(tally_period),
      fill_(std::make_unique_for_overwrite<char[]>(half_bytes)),
      drain_(std::make_unique_for_overwrite<char[]>(half_bytes)) {}

LineQueue::~LineQueue() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  Flush();
}

void LineQueue::Start() {
  std::call_once(start_once_, [this] {
    try {
      writer_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: Push keeps writing out on its caller
    }
    started_.store(true, std::memory_order_release);
  });
}

void LineQueue::QueueLocked(std::string_view head, std::string_view blank, std::string_view text) {
  const size_t size = head.size() + blank.size() + text.size() + 1;
  if (size > half_bytes_ - filled_) {
    ++dropped_;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char* p = fill_.get() + filled_;
  p += head.copy(p, head.size());
  p += blank.copy(p, blank.size());
  p += text.copy(p, text.size());
  *p = '\n';
  filled_ += size;
}

void LineQueue::WordNotice(std::string& out, std::string_view message) const {
  out.clear();
  if (notice_ != nullptr) {
    notice_(out, message);
  } else {
    out.append(head_()).append(" ").append(message);
  }
}

void LineQueue::Wake(bool wake) {
  if (!started_.load(std::memory_order_acquire)) {
    Flush();
  } else if (wake) {
    wake_.notify_one();
  }
}

void LineQueue::Push(std::string_view text) {
  const std::string_view head = head_();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    QueueLocked(head, " ", text);
    // Only the first line after a quiet spell wakes the writer; while it is
    // busy it comes back for the lines on its own.
    wake = std::exchange(writer_idle_, false);
  }
  Wake(wake);
}

void LineQueue::PushWhole(std::string_view line) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    QueueLocked({}, {}, line);
    wake = std::exchange(writer_idle_, false);
  }
  Wake(wake);
}

bool LineQueue::Flush(Clock::time_point until) { return WriteOut(until, true); }

bool LineQueue::WriteOut(Clock::time_point until, bool every_tally) {
  std::unique_lock<std::mutex> writing(write_mu_, std::defer_lock);
  if (until == Clock::time_point::max()) {
    writing.lock();
  } else {
    // Polled, not a timed lock: this runs as the process ends, and it keeps
    // to the plain mutex calls that ThreadSanitizer follows.
    while (!writing.try_lock()) {
      if (Clock::now() >= until) return false;  // the writer is stuck in the output
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  size_t size;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    QueueTalliesLocked(Clock::now(), every_tally);
    std::swap(fill_, drain_);
    size = std::exchange(filled_, 0);
    dropped = std::exchange(dropped_, 0);
  }
  if (size > 0 && !output_(std::string_view(drain_.get(), size), until)) return false;
  if (dropped == 0) return true;
  std::string notice;
  WordNotice(notice, "log: " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
                         " dropped: standard error is not keeping up");
  notice.push_back('\n');
  return output_(notice, until);
}

bool LineQueue::HasWorkLocked(Clock::time_point now) const {
  return filled_ > 0 || dropped_ > 0 || NextTallyDueLocked() <= now;
}

void LineQueue::WaitForWork(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stopping_ || HasWorkLocked(Clock::now())) return;
    writer_idle_ = true;
    const Clock::time_point due = NextTallyDueLocked();
    if (due == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, due);
    }
  }
}

void LineQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    WaitForWork(lock);
    // A line after a quiet spell goes out at once. Under load, lines come
    // many per millisecond: the writer then comes back every gather time for
    // all lines queued meanwhile, which turns a wake-up and a write per line
    // into one per batch, and wakes for nobody until a turn finds nothing.
    while (!stopping_ && HasWorkLocked(Clock::now())) {
      lock.unlock();
      WriteOut(Clock::time_point::max(), false);
      lock.lock();
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
    }
    if (stopping_) return;
  }
}

}  // namespace tarvelin::log
