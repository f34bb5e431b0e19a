#pragma once
// Hexadecimal digits, for percent-escapes and the \xHH and \u00HH escapes of
// the log and of JSON texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of a hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "%XX" escape starting at s[at] stands for, or -1 when the two
// hexadecimal digits after the "%" are missing or not digits.
constexpr int EscapedByte(std::string_view s, size_t at) {
  if (s.size() - at < 3) return -1;
  const int hi = HexValue(s[at + 1]);
  const int lo = HexValue(s[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

enum class Plus { kKeep, kBlank };

// Appends the percent-decoding of s to out ("+" as given by plus). On a bad
// escape returns the offset of its "%", with out holding the bytes before it.
inline std::optional<size_t> PercentDecode(std::string_view s, Plus plus, std::string& out) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int b = EscapedByte(s, i);
      if (b < 0) return i;
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(c == '+' && plus == Plus::kBlank ? ' ' : c);
    }
  }
  return std::nullopt;
}

}  // namespace tarvelin
