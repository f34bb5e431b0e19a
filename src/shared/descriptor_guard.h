#pragma once
// Keeps descriptor numbers from being handed out while the database client
// library runs a connect step.
//
// Connector/C 3.3 can close the socket of a failed connect attempt twice
// within one call (seen in libmariadb 3.3.20 while the server restarted).
// Descriptor numbers are process-wide and the lowest free one is reused at
// once, so a client socket accepted by another thread between the two closes
// was cut off without an answer. Connect steps therefore run under the
// exclusive side; every place that creates descriptors while serving (the
// accept loop, the duplicate a Connection watches) holds the shared side.
// Connect steps are few and short, so the shared side is almost never
// contended.

#include <shared_mutex>

namespace tarvelin {

inline std::shared_mutex& DescriptorGuard() {
  static std::shared_mutex guard;
  return guard;
}

}  // namespace tarvelin
