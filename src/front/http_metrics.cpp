#include "front/http_metrics.h"

#include "shared/metrics_text.h"

namespace tarvelin {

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

void HttpMetrics::Write(std::string& out) const {
  auto label = [this](size_t i) -> std::string_view {
    return i < routes_.size() ? std::string_view(routes_[i]) : kOther;
  };
  metrics::Family(out, "tarvelin_http_requests_total", "counter",
                  "Requests answered on the public port, by route and status.");
  char code[4];
  for (size_t i = 0; i < counts_.size(); ++i) {
    for (unsigned s = 0; s < kStatuses; ++s) {
      const uint64_t n = counts_[i].by_status[s].load(std::memory_order_relaxed);
      if (n == 0) continue;
      const unsigned status = s + kFirstStatus;
      code[0] = static_cast<char>('0' + status / 100);
      code[1] = static_cast<char>('0' + status / 10 % 10);
      code[2] = static_cast<char>('0' + status % 10);
      metrics::Sample(out, "tarvelin_http_requests_total",
                      {{"route", label(i)}, {"code", std::string_view(code, 3)}}, n);
    }
  }
  metrics::Family(out, "tarvelin_http_request_duration_seconds", "histogram",
                  "Time from a request's first byte until its answer was written.");
  for (size_t i = 0; i < counts_.size(); ++i) {
    metrics::HistogramSamples(out, "tarvelin_http_request_duration_seconds", {"route", label(i)},
                              counts_[i].latency.Take());
  }
  metrics::Family(out, "tarvelin_http_requests_in_flight", "gauge",
                  "Requests read and not yet answered.");
  metrics::Sample(out, "tarvelin_http_requests_in_flight", {},
                  static_cast<double>(in_flight_.load(std::memory_order_relaxed)));
  metrics::Family(out, "tarvelin_http_connections_open", "gauge",
                  "Client connections open on the public port.");
  metrics::Sample(out, "tarvelin_http_connections_open", {},
                  static_cast<double>(connections_.open()));
  metrics::Family(out, "tarvelin_client_gone_cancellations_total", "counter",
                  "Requests whose database work was cancelled because the client left.");
  metrics::Sample(out, "tarvelin_client_gone_cancellations_total", {},
                  client_gone_.load(std::memory_order_relaxed));
}

}  // namespace tarvelin
