#pragma once
// Whole log lines on their way from the threads that log to one writer
// thread, so that an output that is slow, or not read at all, costs dropped
// lines instead of stalled callers. The memory is fixed: two halves, one
// being filled by the callers (under a lock held for the copy only) while
// the writer writes out the other. Under load the writer writes at most
// once a millisecond, all lines queued by then together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarvelin::log {

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes whole lines out, waiting for the output until `until` at most
  // (Clock::time_point::max(): as long as it takes); false when it gave up
  // before all were written. Called by one thread at a time.
  using Output = std::function<bool(std::string_view lines, Clock::time_point until)>;
  // The date-time that starts a line, read on the calling thread.
  using Head = std::string_view (*)();

  // Queues up to half_bytes of lines while the writer writes out as many.
  LineQueue(size_t half_bytes, Head head, Output output);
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

  // Writes out, on the calling thread if need be, every line queued before
  // the call; returns once the output has taken them, or at `until` when
  // the output (or the writer, stuck in it) does not take them by then:
  // those lines are dropped and false comes back. For the last lines of a
  // process, whose end must not wait on a reader of standard error.
  bool Flush(Clock::time_point until = Clock::time_point::max());

 private:
  void Run();

  const size_t half_bytes_;
  const Head head_;
  const Output output_;

  std::mutex mu_;  // guards the five below
  std::condition_variable wake_;
  std::unique_ptr<char[]> fill_;  // the half the callers copy into
  size_t filled_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool writer_idle_ = false;  // the writer waits for a Push to wake it

  std::mutex write_mu_;  // held while writing out; guards drain_
  std::unique_ptr<char[]> drain_;

  std::once_flag start_once_;
  std::atomic<bool> started_{false};  // set once writer_ runs
  std::thread writer_;
};

}  // namespace tarvelin::log
