#pragma once
// How one request's turn on its connection ended: answered, or cut off
// without an answer, and why. The metrics count each ending apart and the
// request log in json format names it; the session decides it once the turn
// is over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvelin::front {

enum class Ending : uint8_t {
  kAnswered,      // the answer was written, with its status
  kWriteTimeout,  // HTTP_WRITE_TIMEOUT passed before the answer was written
  kShutdown,      // the server stopped it past SHUTDOWN_TIMEOUT
  kClientGone,    // the client left before its answer
  kException,     // the handler threw: the connection ended without an answer
};

// The endings without an answer, from kWriteTimeout on.
inline constexpr size_t kCutOffs = 4;

// A cut-off's name, as the metrics' "outcome" label and the json log show it.
inline constexpr std::array<std::string_view, kCutOffs> kCutOffNames = {"write_timeout", "shutdown",
                                                                        "client_gone", "exception"};

// The index of a cut-off in kCutOffNames; kAnswered has none.
constexpr size_t CutOffIndex(Ending e) { return static_cast<size_t>(e) - 1; }

}  // namespace tarvelin::front
