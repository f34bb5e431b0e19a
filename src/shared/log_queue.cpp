#include "shared/log_queue.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace tarvelin::log {

namespace {
constexpr auto kGatherTime = std::chrono::milliseconds(1);
}  // namespace

LineQueue::LineQueue(size_t half_bytes, Head head, Output output)
    : half_bytes_(half_bytes),
      head_(head),
      output_(std::move(output)),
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

void LineQueue::Push(std::string_view text) {
  const std::string_view head = head_();
  const size_t size = head.size() + text.size() + 2;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (size > half_bytes_ - filled_) {
      ++dropped_;
    } else {
      char* p = fill_.get() + filled_;
      p += head.copy(p, head.size());
      *p++ = ' ';
      p += text.copy(p, text.size());
      *p = '\n';
      filled_ += size;
    }
    // Only the first line after a quiet spell wakes the writer; while it is
    // busy it comes back for the lines on its own.
    wake = std::exchange(writer_idle_, false);
  }
  if (!started_.load(std::memory_order_acquire)) {
    Flush();
  } else if (wake) {
    wake_.notify_one();
  }
}

bool LineQueue::Flush(Clock::time_point until) {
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
    std::swap(fill_, drain_);
    size = std::exchange(filled_, 0);
    dropped = std::exchange(dropped_, 0);
  }
  if (size > 0 && !output_(std::string_view(drain_.get(), size), until)) return false;
  if (dropped > 0) {
    std::string notice(head_());
    notice += " log: ";
    notice += std::to_string(dropped);
    notice += dropped == 1 ? " line" : " lines";
    notice += " dropped: standard error is not keeping up\n";
    return output_(notice, until);
  }
  return true;
}

void LineQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    writer_idle_ = true;
    wake_.wait(lock, [this] { return filled_ > 0 || dropped_ > 0 || stopping_; });
    // A line after a quiet spell goes out at once. Under load, lines come
    // many per millisecond: the writer then comes back every gather time for
    // all lines queued meanwhile, which turns a wake-up and a write per line
    // into one per batch, and wakes for nobody until a turn finds nothing.
    while (!stopping_ && (filled_ > 0 || dropped_ > 0)) {
      lock.unlock();
      Flush();
      lock.lock();
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
    }
    if (stopping_) return;
  }
}

}  // namespace tarvelin::log
