#pragma once
// Counts of the public port's requests for the metrics page: by route and
// how each ended (answered with a status, or cut off and why), latency per
// route, requests in flight, client-gone cancellations, and connections and
// requests refused before any handler saw them. Routes are the table's exact
// paths; every other path counts as "other", so a client cannot grow the
// set of labels. Refusals are also logged, at most one line a second for
// each reason.
//
// Recording is a few relaxed atomic adds, safe from every event-loop thread
// (a refusal takes the log's lock as well); Figures takes a snapshot from
// any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "front/ending.h"
#include "shared/histogram.h"
#include "shared/log.h"

namespace tarvelin::front {

// A snapshot of HttpMetrics. The route names point into the HttpMetrics
// they were taken from. Every request in a route's latency is counted once
// in its `answered` or its `cut_off`.
struct HttpFigures {
  struct Answered {
    unsigned status;
    uint64_t count;
  };
  struct Route {
    std::string_view name;           // the path, or "other"
    std::vector<Answered> answered;  // statuses answered at least once, in rising order
    Histogram::Snapshot latency;
    std::array<uint64_t, kCutOffs> cut_off{};  // by CutOffIndex
  };
  std::vector<Route> routes;  // in the table's order, then "other"
  int64_t in_flight = 0;
  uint64_t client_gone = 0;
  uint64_t refused_at_cap = 0;       // connections, at HTTP_MAX_CONNECTIONS
  uint64_t refused_over_budget = 0;  // requests, answered 503 at HTTP_MEMORY_BUDGET_MIB
};

// The limits that the refusals' log lines name.
struct RefusalLimits {
  size_t max_connections = 0;
  size_t memory_budget_mib = 0;
};

class HttpMetrics {
 public:
  explicit HttpMetrics(std::vector<std::string> routes, RefusalLimits limits = {});
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // The route index of a decoded path; routes().size() stands for "other".
  size_t RouteOf(std::string_view path) const;

  void RequestStarted() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // `status` counts when the request was answered.
  void RequestEnded(size_t route, Ending ending, unsigned status, std::chrono::nanoseconds elapsed);
  void ClientGone() { client_gone_.fetch_add(1, std::memory_order_relaxed); }
  // A new connection refused with 503 at the connection cap.
  void RefusedAtCap() { at_cap_.Add(); }
  // A request refused with 503 because the byte budget had no room for it.
  void RefusedOverBudget() { over_budget_.Add(); }

  HttpFigures Figures() const;

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;  // 100 to 599

  struct RouteCounts {
    std::array<std::atomic<uint64_t>, kStatuses> by_status{};
    std::array<std::atomic<uint64_t>, kCutOffs> cut_off{};
    Histogram latency;
  };

  std::vector<std::string> routes_;
  std::vector<RouteCounts> counts_;  // one per route, then "other"
  std::atomic<int64_t> in_flight_{0};
  std::atomic<uint64_t> client_gone_{0};
  log::Tally at_cap_;
  log::Tally over_budget_;
};

}  // namespace tarvelin::front
