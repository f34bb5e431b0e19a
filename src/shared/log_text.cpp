#include "shared/log_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "shared/decimal.h"
#include "shared/hex.h"
#include "shared/utf8.h"

namespace tarvelin::log {

namespace {

// Bytes that stand for themselves: printable ASCII except the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  t['\\'] = false;
  return t;
}();

// Characters that are valid but act on a reader: U+2028 and U+2029 end a
// line for some, and the bidi controls reorder what a terminal shows.
bool ActsOnReader(char32_t rune) {
  return rune == 0x061C || rune == 0x200E || rune == 0x200F || rune == 0x2028 || rune == 0x2029 ||
         (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069);
}

// Whether the byte at the front of s (not empty) is written as an escape. A
// C1 control or a character that acts on the reader is escaped at its first
// byte; the rest, then on their own, begin no character and are escaped in
// turn.
bool Escaped(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  char32_t rune;
  return DecodeRune(s, &rune) == 0 || rune < 0xA0 || ActsOnReader(rune);
}

// Whether a backslash followed by s would read as the start of an escape.
bool ReadsAsEscape(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '\\':
    case 'n':
    case 'r':
    case 't':
    case 'x':
      return true;
    default:
      return Escaped(s);
  }
}

// The logged form of the front of s (not empty, its first byte not plain)
// and how many bytes of s it stands for; `buf` holds a hex escape.
std::string_view Unit(std::string_view s, char (&buf)[4], size_t& width) {
  const auto c = static_cast<unsigned char>(s[0]);
  width = 1;
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return ReadsAsEscape(s.substr(1)) ? "\\\\" : "\\";
  }
  if (!Escaped(s)) {
    char32_t rune;
    width = DecodeRune(s, &rune);
    return s.substr(0, width);
  }
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHexLower[c >> 4];
  buf[3] = kHexLower[c & 0xF];
  return std::string_view(buf, sizeof(buf));
}

void AppendTruncated(std::string& out, size_t left_out) {
  out.append("\xE2\x80\xA6[truncated ");  // U+2026 HORIZONTAL ELLIPSIS
  AppendDecimal(out, left_out);
  out.append(left_out == 1 ? " byte]" : " bytes]");
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, size_t limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t room = limit;
  size_t i = 0;
  while (i < n) {
    // A run of plain bytes goes in one append; it may be cut anywhere.
    size_t end = i;
    while (end < n && kPlain[p[end]]) ++end;
    const size_t take = std::min(end - i, room);
    out.append(text.data() + i, take);
    room -= take;
    i += take;
    if (i < end || i == n) break;

    char buf[4];
    size_t width;
    const std::string_view unit = Unit(text.substr(i), buf, width);
    if (unit.size() > room) break;
    out.append(unit);
    room -= unit.size();
    i += width;
  }
  if (i < n) AppendTruncated(out, n - i);
}

}  // namespace tarvelin::log
