#pragma once
// Counts of the public port's requests for the metrics page: by route and
// status, latency per route, requests in flight, client-gone cancellations.
// Routes are the table's exact paths; every other path counts as "other",
// so a client cannot grow the set of labels.
//
// Recording is a few relaxed atomic adds, safe from every event-loop thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "front/connection_count.h"
#include "shared/histogram.h"

namespace tarvelin {

class HttpMetrics {
 public:
  explicit HttpMetrics(std::vector<std::string> routes);
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // The route index of a decoded path; routes().size() stands for "other".
  size_t RouteOf(std::string_view path) const;

  void RequestStarted() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void RequestEnded(size_t route, unsigned status, std::chrono::nanoseconds elapsed);
  void ClientGone() { client_gone_.fetch_add(1, std::memory_order_relaxed); }
  // The public port's client connections, which the server opens and
  // closes against its cap.
  ConnectionCount& Connections() { return connections_; }
  size_t OpenConnections() const { return connections_.open(); }

  // Appends this object's families in the exposition format.
  void Write(std::string& out) const;

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;  // 100 to 599

  struct RouteCounts {
    std::array<std::atomic<uint64_t>, kStatuses> by_status{};
    Histogram latency;
  };

  std::vector<std::string> routes_;
  std::vector<RouteCounts> counts_;  // one per route, then "other"
  std::atomic<int64_t> in_flight_{0};
  ConnectionCount connections_;
  std::atomic<uint64_t> client_gone_{0};
};

}  // namespace tarvelin
