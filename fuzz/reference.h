#pragma once
// Plain reference decoders that fuzz targets compare the service's code
// against: written for clarity from the documented rules, not for speed, and
// sharing no code with what they check.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::fuzz {

// Every piece of s between separators, empty ones included: n separators
// give n + 1 pieces.
inline std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t sep = s.find(separator); sep != std::string_view::npos; sep = s.find(separator)) {
    pieces.push_back(s.substr(0, sep));
    s.remove_prefix(sep + 1);
  }
  pieces.push_back(s);
  return pieces;
}

enum class Plus { kKeep, kBlank };

// Percent-decoding: "%" and two hex digits (either case) give that byte, "+"
// gives a blank when asked to; nullopt when any "%" lacks its two digits.
inline std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == Plus::kBlank) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      unsigned char byte = 0;
      const char* digits = s.data() + i + 1;
      if (s.size() - i < 3 ||
          std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(byte));
      i += 2;
    }
  }
  return out;
}

}  // namespace tarvelin::fuzz
