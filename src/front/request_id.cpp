/*
 * Checks request ids and makes new ones from a per-process random key and a counter, so ids within
 * a process differ by the counter alone.
 */
#include "front/request_id.h"

#include <random>

#include "shared/hex.h"

namespace tarvelin::front {

namespace {

constexpr bool SaneByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// The hexadecimal digits of v, `width` of them at least.
void AppendHex(std::string& out, uint64_t v, int width) {
  // Sixteen digits hold any 64-bit value, so width must not exceed 16. Digits are produced lowest
  // first and then appended in reverse.
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHexLower[v & 0xF];
    v >>= 4;
  } while (v != 0 || n < width);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

bool SaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestId) return false;
  for (char c : id) {
    if (!SaneByte(c)) return false;
  }
  return true;
}

void RequestIds::Next(std::string& out) {
  out.clear();
  AppendHex(out, key_, 16);
  out.push_back('-');
  // Relaxed order is enough: the atomic add alone gives concurrent callers different numbers.
  AppendHex(out, next_.fetch_add(1, std::memory_order_relaxed), 1);
}

RequestIds& ProcessRequestIds() {
  static RequestIds ids([] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
  }());
  return ids;
}

}  // namespace tarvelin::front
