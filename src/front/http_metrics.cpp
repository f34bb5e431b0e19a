/*
 * Keeps one slot of counters per route, plus a last one for paths outside the table. RouteOf turns
 * a path into a slot index, RequestEnded records the outcome and latency there, and Figures copies
 * the slots into plain numbers. The refusal tallies stand apart from the slots and name the
 * configured limits in their log wording.
 */
#include "front/http_metrics.h"

namespace tarvelin::front {

namespace {

constexpr std::string_view kOther = "other";

log::TallyWords AtCapWords(size_t cap) {
  return {"refused", "connection", "connections",
          "at the connection cap (HTTP_MAX_CONNECTIONS=" + std::to_string(cap) + ")"};
}

log::TallyWords OverBudgetWords(size_t mib) {
  return {"refused", "request", "requests",
          "at the memory budget (HTTP_MEMORY_BUDGET_MIB=" + std::to_string(mib) + ")"};
}

}  // namespace

// counts_ is sized from routes_ after the move, which works only because routes_ is declared first
// in the class.
HttpMetrics::HttpMetrics(std::vector<std::string> routes, RefusalLimits limits)
    : routes_(std::move(routes)),
      counts_(routes_.size() + 1),
      at_cap_(AtCapWords(limits.max_connections)),
      over_budget_(OverBudgetWords(limits.memory_budget_mib)) {}

size_t HttpMetrics::RouteOf(std::string_view path) const {
  size_t i = 0;
  while (i < routes_.size() && routes_[i] != path) ++i;
  return i;
}

void HttpMetrics::RequestEnded(size_t route, Ending ending, unsigned status,
                               std::chrono::nanoseconds elapsed) {
  // An index past the end lands in the last slot: with 3 routes, 3 and 9 both count in slot 3.
  RouteCounts& c = counts_[route < counts_.size() ? route : routes_.size()];
  if (ending != Ending::kAnswered) {
    c.cut_off[CutOffIndex(ending)].fetch_add(1, std::memory_order_relaxed);
  } else if (status >= kFirstStatus && status < kFirstStatus + kStatuses) {
    c.by_status[status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
  }
  c.latency.Observe(elapsed);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

HttpFigures HttpMetrics::Figures() const {
  HttpFigures f;
  f.routes.resize(counts_.size());
  for (size_t i = 0; i < counts_.size(); ++i) {
    HttpFigures::Route& r = f.routes[i];
    r.name = i < routes_.size() ? std::string_view(routes_[i]) : kOther;
    for (unsigned s = 0; s < kStatuses; ++s) {
      // Each load stands alone, so a request ending during the copy may show in one figure and not
      // yet in another.
      const uint64_t n = counts_[i].by_status[s].load(std::memory_order_relaxed);
      if (n != 0) r.answered.push_back({s + kFirstStatus, n});
    }
    for (size_t k = 0; k < kCutOffs; ++k) {
      r.cut_off[k] = counts_[i].cut_off[k].load(std::memory_order_relaxed);
    }
    r.latency = counts_[i].latency.Take();
  }
  f.in_flight = in_flight_.load(std::memory_order_relaxed);
  f.client_gone = client_gone_.load(std::memory_order_relaxed);
  f.refused_at_cap = at_cap_.total();
  f.refused_over_budget = over_budget_.total();
  return f;
}

}  // namespace tarvelin::front
