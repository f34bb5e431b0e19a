#include "shared/whitespace.h"

#include <cstddef>

namespace tarvelin {

namespace {

// Every white-space character has exactly one valid UTF-8 encoding of at
// most three bytes, so matching those encodings byte by byte gives the same
// answer as decoding and asking IsSpaceRune, without a decoder.

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character encoded at the front of s, or 0.
size_t SpaceAtFront(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (IsAsciiSpace(p[0])) return 1;
  if (p[0] == 0xC2) {
    return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  }
  if (n < 3 || p[0] < 0xE1 || p[0] > 0xE3) return 0;
  const char32_t r =
      (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (char32_t{p[2]} & 0x3F);
  const bool continuation = (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
  return continuation && IsSpaceRune(r) ? 3 : 0;
}

// Length of the white-space character encoded at the end of s, or 0.
size_t SpaceAtBack(std::string_view s) {
  const size_t n = s.size();
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (IsAsciiSpace(last)) return 1;
  if (last < 0x80) return 0;
  if (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xC2) {
    return SpaceAtFront(s.substr(n - 2)) == 2 ? 2 : 0;
  }
  if (n >= 3) return SpaceAtFront(s.substr(n - 3)) == 3 ? 3 : 0;
  return 0;
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = SpaceAtFront(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = SpaceAtBack(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace tarvelin
