#include "front/http_metrics.h"

namespace tarvelin::front {

namespace {
constexpr std::string_view kOther = "other";
}  // namespace

HttpMetrics::HttpMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), counts_(routes_.size() + 1) {}

size_t HttpMetrics::RouteOf(std::string_view path) const {
  size_t i = 0;
  while (i < routes_.size() && routes_[i] != path) ++i;
  return i;
}

void HttpMetrics::RequestEnded(size_t route, unsigned status, std::chrono::nanoseconds elapsed) {
  RouteCounts& c = counts_[route < counts_.size() ? route : routes_.size()];
  if (status >= kFirstStatus && status < kFirstStatus + kStatuses) {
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
      const uint64_t n = counts_[i].by_status[s].load(std::memory_order_relaxed);
      if (n != 0) r.answered.push_back({s + kFirstStatus, n});
    }
    r.latency = counts_[i].latency.Take();
  }
  f.in_flight = in_flight_.load(std::memory_order_relaxed);
  f.client_gone = client_gone_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace tarvelin::front
