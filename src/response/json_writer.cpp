#include "response/json_writer.h"

#include <array>
#include <charconv>

namespace tarvelin::response {

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII and
// DEL, except the quote and the backslash.
constexpr std::array<bool, 256> kPlainASCII = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// The length of the valid UTF-8 character that begins at p[0] (a byte of
// 0x80 or more), or 0 when none begins there: stray continuation bytes,
// overlong forms, surrogates, values above U+10FFFF and cut-off sequences.
size_t ValidUTF8Length(const unsigned char* p, size_t avail) {
  unsigned char lead = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (InRange(lead, 0xC2, 0xDF)) {
    len = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (InRange(lead, 0xF0, 0xF4)) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (avail < len || !InRange(p[1], lo, hi)) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!InRange(p[k], 0x80, 0xBF)) return 0;
  }
  return len;
}

constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t copied = 0;  // bytes before this index are already in out
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes and valid characters are copied in one append.
    while (i < n && kPlainASCII[p[i]]) ++i;
    if (i == n) break;

    const unsigned char c = p[i];
    std::string_view escape;
    size_t width = 1;
    char control[6] = {'\\', 'u', '0', '0', 0, 0};
    if (c >= 0x80) {
      const size_t len = ValidUTF8Length(p + i, n - i);
      if (len == 0) {
        escape = "\\ufffd";
      } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end a line in JavaScript source.
        escape = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        width = 3;
      } else {
        i += len;
        continue;
      }
    } else {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
          control[4] = kHexLower[c >> 4];
          control[5] = kHexLower[c & 0xF];
          escape = std::string_view(control, sizeof(control));
      }
    }
    out.append(s.data() + copied, i - copied);
    out.append(escape);
    i += width;
    copied = i;
  }
  out.append(s.data() + copied, n - copied);
  out.push_back('"');
}

void JSONWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JSONWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JSONWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JSONWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JSONWriter::Key(std::string_view name) {
  Separate();
  AppendJSONString(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JSONWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
  need_comma_ = true;
}

void JSONWriter::Int(int64_t v) {
  Separate();
  char buf[20];  // "-9223372036854775808" is the longest
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JSONWriter::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void JSONWriter::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

}  // namespace tarvelin::response
