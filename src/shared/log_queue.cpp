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
  bool was_idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_idle = filled_ == 0 && dropped_ == 0;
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
  }
  if (!started_.load(std::memory_order_acquire)) {
    Flush();
  } else if (was_idle) {
    wake_.notify_one();
  }
}

void LineQueue::Flush() {
  std::lock_guard<std::mutex> writing(write_mu_);
  size_t size;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(fill_, drain_);
    size = std::exchange(filled_, 0);
    dropped = std::exchange(dropped_, 0);
  }
  if (size > 0) output_(std::string_view(drain_.get(), size));
  if (dropped > 0) {
    std::string notice(head_());
    notice += " log: ";
    notice += std::to_string(dropped);
    notice += dropped == 1 ? " line" : " lines";
    notice += " dropped: standard error is not keeping up\n";
    output_(notice);
  }
}

void LineQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  std::chrono::steady_clock::time_point last_write;
  for (;;) {
    wake_.wait(lock, [this] { return filled_ > 0 || dropped_ > 0 || stopping_; });
    if (stopping_) return;
    // A line after a quiet spell goes out at once. Under load, lines come
    // many per millisecond: the writer then gathers them until a millisecond
    // after its last write, which turns a wake-up and a write per line into
    // one per batch. Pushes made meanwhile find the queue busy and wake
    // nobody.
    const auto busy_until = last_write + kGatherTime;
    if (std::chrono::steady_clock::now() < busy_until) {
      wake_.wait_until(lock, busy_until, [this] { return stopping_; });
    }
    lock.unlock();
    Flush();
    lock.lock();
    last_write = std::chrono::steady_clock::now();
  }
}

}  // namespace tarvelin::log
