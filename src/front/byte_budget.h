#pragma once
// The bytes that clients can make the server hold before it has answered
// them: request heads still coming in, in their read buffers, and requests
// whose answers are not yet written. One budget for the whole process,
// shared by every event loop without a lock: a session takes bytes before
// it reads more of a head, and holds its request's bytes until the answer
// is written. Past the limit, the session sheds or refuses (session.h).

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tarvelin::front {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes unless that would pass the limit.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace tarvelin::front
