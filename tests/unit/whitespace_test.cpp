/*
 * Checks TrimSpace and IsSpaceRune against Unicode white space. A table of inputs and wanted
 * results drives one parameterized test, which compares the text and then checks that the result
 * lies inside the input. A second test asks IsSpaceRune directly about code points in and just
 * outside the white space set. Bytes that are not valid UTF-8 must survive trimming and stop it at
 * that end.
 */
#include "shared/whitespace.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvelin {
namespace {

// The views own nothing; they stay valid because the table fills them from string literals, which
// live as long as the program.
struct TrimCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// string_view literals so that embedded NUL bytes survive.
using namespace std::string_view_literals;

// White space counts only as a whole UTF-8 sequence: U+0085 is C2 85, so a bare 85 stays, and E3
// 80 stays because U+3000 needs E3 80 80. In invalid_stops_trim one blank goes at each end, then
// FF and FE shield the spaces behind them. In space_after_invalid_lead the tail E3 E2 80 A8 loses
// U+2028, its last three bytes, and keeps the E3.
const TrimCase kTrimCases[] = {
    {"empty", ""sv, ""sv},
    {"nothing_to_trim", "abc"sv, "abc"sv},
    {"ascii_both_ends", " \t\n\v\f\rabc\r\f\v\n\t "sv, "abc"sv},
    {"inner_space_kept", "  a b\t c  "sv, "a b\t c"sv},
    {"inner_unicode_space_kept", "a\u3000b"sv, "a\u3000b"sv},
    {"nel_both_ends", "\u0085x\u0085"sv, "x"sv},
    {"nbsp_both_ends", "\u00A0x\u00A0"sv, "x"sv},
    {"ideographic_space", "\u3000\u3000\u0e01\u0e02\u3000"sv, "\u0e01\u0e02"sv},
    {"line_separator", "\u2028x\u2029"sv, "x"sv},
    {"ogham_and_narrow_nbsp", "\u1680x\u202F"sv, "x"sv},
    {"en_quad_to_hair_space", "\u2000\u2005\u200Ax\u200A\u2001"sv, "x"sv},
    {"medium_math_space", "\u205Fx\u205F"sv, "x"sv},
    {"mixed_ascii_and_unicode", " \u00A0\t\u3000x \u2028\n"sv, "x"sv},
    {"all_ascii_space", " \t\r\n "sv, ""sv},
    {"all_unicode_space", "\u00A0\u3000\u2028\u0085 "sv, ""sv},
    {"zero_width_space_not_white", "\u200Bx\u200B"sv, "\u200Bx\u200B"sv},
    {"bom_not_white", "\uFEFFx "sv, "\uFEFFx"sv},
    {"next_to_space_not_white", "\u1681x\u2030"sv, "\u1681x\u2030"sv},
    {"nul_not_white", "\0 x \0"sv, "\0 x \0"sv},
    {"lone_lead_byte_front", "\xC2 x"sv, "\xC2 x"sv},
    {"lone_lead_byte_back", " x\xC2"sv, "x\xC2"sv},
    {"truncated_ideographic_space_back", "x \xE3\x80"sv, "x \xE3\x80"sv},
    {"stray_continuation", "\x85x\xA0"sv, "\x85x\xA0"sv},
    {"invalid_stops_trim", " \xFF \u3000x\u3000 \xFE "sv, "\xFF \u3000x\u3000 \xFE"sv},
    {"overlong_space_not_white", "\xC0\xA0x\xE0\x80\xA0"sv, "\xC0\xA0x\xE0\x80\xA0"sv},
    {"bad_continuation_not_white", "\xE2\xC0\x80x\xE2\x40\x80"sv, "\xE2\xC0\x80x\xE2\x40\x80"sv},
    {"space_after_invalid_lead", "x\xE3\u2028"sv, "x\xE3"sv},
};

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, Trims) {
  const TrimCase& c = GetParam();
  const std::string_view got = TrimSpace(c.in);
  EXPECT_EQ(std::string(got), std::string(c.want));
  // The result is a view into the input, never a copy.
  if (!got.empty()) {
    EXPECT_GE(got.data(), c.in.data());
    EXPECT_LE(got.data() + got.size(), c.in.data() + c.in.size());
  }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TrimSpaceTest, testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsSpaceRuneTest, MatchesWhiteSpaceProperty) {
  const char32_t kSpace[] = {U'\t', U'\n', 0x0B, 0x0C, U'\r', U' ', 0x85, 0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  // Many of these are direct neighbours of a space, such as 0x84 and 0x86 around 0x85, or 0x200B
  // just after 0x200A, to catch ranges that are off by one.
  const char32_t kNotSpace[] = {0, 0x08, 0x0E, U'x', 0x1C, 0x84, 0x86, 0x9F,
                                0xA1, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                                0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  // The cast to uint32_t makes a failure print the code point as a hex number, as written in the
  // tables.
  for (char32_t r : kSpace) EXPECT_TRUE(IsSpaceRune(r)) << std::hex << uint32_t{r};
  for (char32_t r : kNotSpace) EXPECT_FALSE(IsSpaceRune(r)) << std::hex << uint32_t{r};
}

}  // namespace
}  // namespace tarvelin
