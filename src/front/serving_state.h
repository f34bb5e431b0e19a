#pragma once
// What the public port shows while it serves: whether it drains, and the
// client connections it has open against its cap. The HttpServer owns it
// and its accept loops and sessions write it; anyone may read it from any
// thread (the admin routes, the metrics page), without a lock.

#include <atomic>
#include <cstddef>

#include "front/connection_count.h"

namespace tarvelin::front {

class ServingState {
 public:
  // True from the server's Shutdown on.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  size_t open_connections() const { return connections_.open(); }

  // For the server: true when it was draining already.
  bool StartDraining() { return draining_.exchange(true); }
  ConnectionCount& connections() { return connections_; }

 private:
  std::atomic<bool> draining_{false};
  ConnectionCount connections_;
};

}  // namespace tarvelin::front
