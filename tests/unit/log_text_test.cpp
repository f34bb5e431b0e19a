// Client bytes in a log line: which come out as they are, how the others are
// escaped, and where an over-long text is cut.

#include <gtest/gtest.h>

#include <string>

#include "shared/log_text.h"

namespace tarvelin::log {
namespace {

constexpr size_t kNoLimit = 1 << 20;

std::string Escaped(std::string_view text, size_t limit = kNoLimit) {
  std::string out;
  AppendEscaped(out, text, limit);
  return out;
}

struct EscapeCase {
  std::string text;
  std::string want;
};

TEST(LogTextTest, OrdinaryTextIsUnchanged) {
  const std::string cases[] = {
      "",
      "/api/reports/cases/list",
      "/health",
      "GET",
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwyz{|}~",
      "/\u0E2A\u0E21\u0E0A\u0E32\u0E22",             // Thai, three bytes a character
      "/caf\u00E9/\u00A0/\u00FF",                     // two bytes, from U+00A0 on
      "/\u4E2D\u6587/\uFFFD/\uFEFF",                  // three bytes
      "/\U0001F600/\U0010FFFF",                       // four bytes, up to the last one
      "/a\\b/C:\\Users/\\",                             // backslashes that start no escape
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Escaped(text), text);
  }
}

TEST(LogTextTest, EachSingleByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string text(1, static_cast<char>(b));
    std::string want;
    if (b == '\n') {
      want = "\\n";
    } else if (b == '\r') {
      want = "\\r";
    } else if (b == '\t') {
      want = "\\t";
    } else if (b < 0x20 || b >= 0x7F) {
      // Controls, DEL, and bytes from 0x80 on, which alone are no character.
      const char* hex = "0123456789abcdef";
      want = std::string("\\x") + hex[b / 16] + hex[b % 16];
    } else {
      want = text;  // a lone backslash included: nothing follows it
    }
    EXPECT_EQ(Escaped(text), want);
  }
}

TEST(LogTextTest, ControlBytesAndBrokenUtf8) {
  const EscapeCase cases[] = {
      {"/health\nFORGED", "/health\\nFORGED"},
      {"/a\r\nb\tc", "/a\\r\\nb\\tc"},
      {std::string("/nul\0byte", 9), "/nul\\x00byte"},
      {"/\x1b[31mred\x1b[0m", "/\\x1b[31mred\\x1b[0m"},
      {"/\x07\x08\x0b\x0c\x1f\x7f", "/\\x07\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"/\x80", "/\\x80"},                          // continuation byte alone
      {"/\xc0\xaf", "/\\xc0\\xaf"},                  // overlong "/"
      {"/\xe0\x80\xaf", "/\\xe0\\x80\\xaf"},          // overlong, three bytes
      {"/\xed\xa0\x80", "/\\xed\\xa0\\x80"},          // surrogate
      {"/\xf4\x90\x80\x80", "/\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"/\xe0\xb8", "/\\xe0\\xb8"},                  // cut off at the end
      {"/\xe0\xb8/", "/\\xe0\\xb8/"},                // cut off inside
      {"/\xe0\xb8\xaa\xe0", "/\u0E2A\\xe0"},         // valid, then cut off
      // C1 controls are valid UTF-8, but terminals act on them too.
      {"/\xc2\x80", "/\\xc2\\x80"},
      {"/\xc2\x85next", "/\\xc2\\x85next"},
      {"/\xc2\x9b" "2J", "/\\xc2\\x9b2J"},
      {"/\xc2\x9f\xc2\xa0", "/\\xc2\\x9f\u00A0"},
      // Line and paragraph separators end a line for some readers; bidi
      // controls reorder what a terminal shows. Their neighbours stay.
      {"/a\u2028b\u2029c", "/a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
      {"/\u202a\u202e\u2066\u2069", "/\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"/\u200e\u200f\u061c", "/\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"/\u2027\u202f\u2065\u206a\u200d", "/\u2027\u202f\u2065\u206a\u200d"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Escaped(c.text), c.want);
  }
}

// A backslash is doubled exactly where it could otherwise be read together
// with what follows as an escape.
TEST(LogTextTest, Backslashes) {
  const EscapeCase cases[] = {
      {"\\", "\\"},
      {"\\a", "\\a"},
      {"\\N", "\\N"},
      {"\\X41", "\\X41"},
      {"/\\/", "/\\/"},
      {"\\ ", "\\ "},
      {"\\\u0E2A", "\\\u0E2A"},
      {"\\n", "\\\\n"},
      {"\\r", "\\\\r"},
      {"\\t", "\\\\t"},
      {"\\x41", "\\\\x41"},
      {"\\\\", "\\\\\\"},       // the first precedes a backslash, the second ends
      {"\\\\\\", "\\\\\\\\\\"},
      {"\\\\a", "\\\\\\a"},
      {"\\\n", "\\\\\\n"},       // before an escaped byte
      {"\\\x01", "\\\\\\x01"},
      {"\\\xff", "\\\\\\xff"},
      {"\\\xc2\x85", "\\\\\\xc2\\x85"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Escaped(c.text), c.want);
  }
}

// Reads an escaped text back: the escapes are unambiguous only if this gives
// the original for every input.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    switch (s[i + 1]) {
      case '\\': out.push_back('\\'); ++i; break;
      case 'n': out.push_back('\n'); ++i; break;
      case 'r': out.push_back('\r'); ++i; break;
      case 't': out.push_back('\t'); ++i; break;
      case 'x':
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
        i += 3;
        break;
      default: out.push_back('\\');
    }
  }
  return out;
}

TEST(LogTextTest, EscapesReadBackToTheOriginal) {
  // Every string of up to three bytes drawn from the bytes that matter here.
  const std::string alphabet("\\nx\n\x01\x7f\xc2\x85\xa0 a", 11);
  std::vector<std::string> texts = {""};
  for (size_t from = 0, len = 0; len < 3; ++len) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  for (const std::string& text : texts) {
    const std::string escaped = Escaped(text);
    EXPECT_EQ(Unescape(escaped), text) << escaped;
    // No control character is left: C0, DEL, or C1 (U+0080 to U+009F).
    for (size_t i = 0; i < escaped.size(); ++i) {
      const auto c = static_cast<unsigned char>(escaped[i]);
      const bool c1 = c == 0xC2 && i + 1 < escaped.size() &&
                      static_cast<unsigned char>(escaped[i + 1]) < 0xA0;
      EXPECT_TRUE(c >= 0x20 && c != 0x7F && !c1) << escaped;
    }
  }
}

struct CutCase {
  const char* name;
  std::string text;
  size_t limit;
  std::string want;
};

TEST(LogTextTest, LongTextIsCutWithAMarker) {
  const std::string a2048(2048, 'a');
  const CutCase cases[] = {
      {"at the limit", a2048, 2048, a2048},
      {"one over", a2048 + "b", 2048, a2048 + "\u2026[truncated 1 byte]"},
      {"far over", std::string(900000, 'a'), 2048, a2048 + "\u2026[truncated 897952 bytes]"},
      {"nothing fits", "/health", 0, "\u2026[truncated 7 bytes]"},
      {"empty", "", 0, ""},
      // An escape that fits only in part is left out whole.
      {"escape at the limit", "ab\n", 4, "ab\\n"},
      {"escape over", "ab\n", 3, "ab\u2026[truncated 1 byte]"},
      {"hex escape over", "ab\x1b[", 5, "ab\u2026[truncated 2 bytes]"},
      {"doubled backslash over", "a\\n", 2, "a\u2026[truncated 2 bytes]"},
      {"lone backslash fits", "a\\b", 2, "a\\\u2026[truncated 1 byte]"},
      // So is a character of several bytes.
      {"Thai at the limit", "/\u0E2A\u0E21", 7, "/\u0E2A\u0E21"},
      {"Thai over", "/\u0E2A\u0E21", 6, "/\u0E2A\u2026[truncated 3 bytes]"},
      {"Thai over by two", "/\u0E2A\u0E21", 5, "/\u0E2A\u2026[truncated 3 bytes]"},
      // The count is of the text's bytes, not of their escaped form.
      {"escapes", std::string(3000, '\n'), 2048,
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\\n";
         return s;
       }() + "\u2026[truncated 1976 bytes]"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.text, c.limit), c.want);
  }
}

TEST(LogTextTest, AppendsToExistingText) {
  std::string line = "GET ";
  AppendEscaped(line, "/a\nb", 2048);
  line += " 1ms";
  EXPECT_EQ(line, "GET /a\\nb 1ms");
}

}  // namespace
}  // namespace tarvelin::log
