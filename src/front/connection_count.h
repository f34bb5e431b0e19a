#pragma once
// The client connections one listener has open, against its cap. Shared by
// every event loop that accepts for the listener, without a lock; the
// accept loop opens, the session's end closes.

#include <atomic>
#include <cstddef>

namespace tarvelin::front {

class ConnectionCount {
 public:
  // Counts a new connection unless `cap` are open already.
  bool TryOpen(size_t cap) {
    if (open_.fetch_add(1, std::memory_order_relaxed) < cap) return true;
    open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void Close() { open_.fetch_sub(1, std::memory_order_relaxed); }
  size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> open_{0};
};

}  // namespace tarvelin::front
