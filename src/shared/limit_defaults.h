#pragma once
// The defaults of the operating limits that a lower layer holds as well as
// the settings: the HTTP front's HttpLimits and the pool's PoolLimits start
// from them, and so does settings/limits.h, which may replace them from the
// environment. Each constant is named after its setting; the README's
// settings table lists them for operators.

#include <chrono>
#include <cstddef>

namespace tarvelin::limit_defaults {

inline constexpr std::chrono::seconds kHttpReadHeaderTimeout{10};
inline constexpr std::chrono::seconds kHttpReadTimeout{15};
inline constexpr std::chrono::seconds kHttpWriteTimeout{30};
inline constexpr std::chrono::seconds kHttpIdleTimeout{60};
inline constexpr size_t kHttpMaxConnections = 16384;
inline constexpr std::chrono::seconds kDbConnectTimeout{10};
inline constexpr size_t kDbMaxWaiters = 1000;

}  // namespace tarvelin::limit_defaults
