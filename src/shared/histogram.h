#pragma once
// A latency histogram with fixed buckets, counted with relaxed atomic adds:
// any thread may observe, and a reader (the metrics page) takes a snapshot
// that is consistent enough for monitoring, never a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarvelin {

class Histogram {
 public:
  // Upper bounds in seconds, the Prometheus client libraries' usual
  // latency buckets narrowed to what this service sees; +Inf is implied.
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> counts{};  // per bucket, not cumulative
    uint64_t count = 0;
    double sum_seconds = 0;
  };

  void Observe(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    size_t i = 0;
    while (i < kBounds.size() && static_cast<double>(ns) > kBounds[i] * 1e9) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
  }

  Snapshot Take() const {
    Snapshot s;
    for (size_t i = 0; i < counts_.size(); ++i) {
      s.counts[i] = counts_[i].load(std::memory_order_relaxed);
      s.count += s.counts[i];
    }
    s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

}  // namespace tarvelin
