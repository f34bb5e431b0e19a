#include "reports/query.h"

#include "shared/hex.h"

namespace tarvelin::reports {

namespace {

// Reads the decoded bytes of one name or value, one at a time.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }

  // Decodes the next byte into c; false on a bad "%" escape.
  bool Next(char& c) {
    const char raw = s_[pos_];
    if (raw == '+') {
      c = ' ';
      ++pos_;
      return true;
    }
    if (raw != '%') {
      c = raw;
      ++pos_;
      return true;
    }
    const int b = EscapedByte(s_, pos_);
    if (b < 0) return false;
    c = static_cast<char>(b);
    pos_ += 3;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// True when raw decodes without error to exactly want. Stops at the first
// difference: a name that differs is of no interest, valid or not.
bool DecodesTo(std::string_view raw, std::string_view want) {
  Decoder d(raw);
  size_t i = 0;
  char c;
  while (!d.done()) {
    if (i == want.size() || !d.Next(c) || c != want[i]) return false;
    ++i;
  }
  return i == want.size();
}

// Decodes raw into out; false on a bad "%" escape.
bool Decode(std::string_view raw, std::string& out) {
  out.reserve(raw.size());
  Decoder d(raw);
  char c;
  while (!d.done()) {
    if (!d.Next(c)) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::optional<std::string> QueryValues::Get(std::string_view name) const {
  std::string_view rest = raw_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    if (amp == std::string_view::npos) amp = rest.size();
    const std::string_view piece = rest.substr(0, amp);
    rest.remove_prefix(amp == rest.size() ? amp : amp + 1);
    if (piece.empty()) continue;

    const size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    if (!DecodesTo(raw_name, name)) continue;
    // Only a piece of the wanted name needs the checks that could drop it.
    if (piece.find(';') != std::string_view::npos) continue;
    std::string value;
    if (eq != std::string_view::npos && !Decode(piece.substr(eq + 1), value)) {
      continue;
    }
    return value;
  }
  return std::nullopt;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // The magnitude may reach 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char ch : s) {
    const unsigned digit = static_cast<unsigned char>(ch) - unsigned{'0'};
    if (digit > 9) return false;
    if (v > (limit - digit) / 10) return false;  // v * 10 + digit > limit
    v = v * 10 + digit;
  }
  // Two's complement conversion (defined in C++20) gives INT64_MIN for 2^63.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace tarvelin::reports
