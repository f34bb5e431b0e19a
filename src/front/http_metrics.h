#pragma once
// Counts of the public port's requests for the metrics page: by route and
// status, latency per route, requests in flight, client-gone cancellations.
// Routes are the table's exact paths; every other path counts as "other",
// so a client cannot grow the set of labels.
//
// Recording is a few relaxed atomic adds, safe from every event-loop thread;
// Figures takes a snapshot from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/histogram.h"

namespace tarvelin::front {

// A snapshot of HttpMetrics. The route names point into the HttpMetrics
// they were taken from.
struct HttpFigures {
  struct Answered {
    unsigned status;
    uint64_t count;
  };
  struct Route {
    std::string_view name;           // the path, or "other"
    std::vector<Answered> answered;  // statuses answered at least once, in rising order
    Histogram::Snapshot latency;
  };
  std::vector<Route> routes;  // in the table's order, then "other"
  int64_t in_flight = 0;
  uint64_t client_gone = 0;
};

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

  HttpFigures Figures() const;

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
  std::atomic<uint64_t> client_gone_{0};
};

}  // namespace tarvelin::front
