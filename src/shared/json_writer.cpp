#include "shared/json_writer.h"

#include <array>

#include "shared/decimal.h"
#include "shared/hex.h"
#include "shared/utf8.h"

namespace tarvelin {

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII and
// DEL, except the quote and the backslash.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// The escape of an ASCII byte that cannot stand in a JSON string as it is;
// a control character without a short form is written into `control`.
std::string_view AsciiEscape(unsigned char c, char (&control)[6]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      control[4] = kHexLower[c >> 4];
      control[5] = kHexLower[c & 0xF];
      return std::string_view(control, sizeof(control));
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t copied = 0;  // bytes before this index are already in out
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes and valid characters are copied in one append.
    while (i < n && kPlainAscii[p[i]]) ++i;
    if (i == n) break;

    const unsigned char c = p[i];
    std::string_view escape;
    size_t width = 1;
    char control[6] = {'\\', 'u', '0', '0', 0, 0};
    if (c >= 0x80) {
      char32_t rune;
      const size_t len = DecodeRune(s.substr(i), &rune);
      if (len == 0) {
        escape = "\\ufffd";
      } else if (rune == 0x2028 || rune == 0x2029) {
        // U+2028 and U+2029 end a line in JavaScript source.
        escape = rune == 0x2028 ? "\\u2028" : "\\u2029";
        width = 3;
      } else {
        i += len;
        continue;
      }
    } else {
      escape = AsciiEscape(c, control);
    }
    out.append(s.data() + copied, i - copied);
    out.append(escape);
    i += width;
    copied = i;
  }
  out.append(s.data() + copied, n - copied);
  out.push_back('"');
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  need_comma_ = true;
}

void JsonWriter::Int(int64_t v) {
  Separate();
  AppendDecimal(out_, v);
  need_comma_ = true;
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

}  // namespace tarvelin
