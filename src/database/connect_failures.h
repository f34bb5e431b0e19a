#pragma once
// Connections that failed to open, counted by the class of their cause: the
// few classes an operator acts on differently. The pool owns the one count;
// its own openings and the readiness probe's add to it from any thread, and
// the metrics page reads it. Lock-free.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvelin::database {

enum class ConnectCause {
  kRefused,  // refused, unreachable, or no address for the host
  kTimeout,  // no answer within the connect timeout
  kLogin,    // the server refused the login or the database
  kOther,    // anything else (a character set refused, the server gone)
};
inline constexpr size_t kConnectCauses = 4;

// Counts by cause, indexed by ConnectCause.
using ConnectFailureCounts = std::array<uint64_t, kConnectCauses>;

class ConnectFailures {
 public:
  void Count(ConnectCause cause) {
    counts_[static_cast<size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
  }

  ConnectFailureCounts Take() const {
    ConnectFailureCounts out{};
    for (size_t i = 0; i < kConnectCauses; ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<uint64_t>, kConnectCauses> counts_{};
};

}  // namespace tarvelin::database
