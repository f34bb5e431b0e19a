/*
 * Holds query-string lookup and integer parsing to tables of raw text and expected values. The
 * lookup decodes names and values and returns the first piece that matches and is well formed; the
 * parser then takes or refuses that text as a signed 64-bit number. Each step has its own table,
 * and a last one runs both in sequence, where decoding decides what the parser sees. One more test
 * repeats the lookup on a query of about a mebibyte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "reports/query.h"

namespace tarvelin {
namespace {

// want tells a missing name from an empty value: nullopt means no usable piece carries the name,
// while "page=" and a bare "page" both give an empty string.
struct GetCase {
  std::string_view query;
  std::string_view name;
  std::optional<std::string> want;
};

// The ";" rule looks at the raw piece, so a literal ";" drops it while %3B survives and decodes to
// ";". Only the first "=" separates name from value, which is why keyword=a=b=c gives a=b=c.
const GetCase kGetCases[] = {
    {"", "partner_company_id", std::nullopt},
    {"partner_company_id=7", "partner_company_id", "7"},
    {"page=2&partner_company_id=7&limit=5", "partner_company_id", "7"},
    {"partner_company_id=7&partner_company_id=x", "partner_company_id", "7"},
    {"partner_company_id=x&partner_company_id=7", "partner_company_id", "x"},
    // The first piece wins even when its value is empty.
    {"page=&page=5", "page", ""},
    {"page&page=5", "page", ""},
    {"page", "page", ""},
    // Empty pieces are skipped.
    {"&&partner_company_id=7&&", "partner_company_id", "7"},
    {"&", "page", std::nullopt},
    // A ";" anywhere drops the whole piece, and only that piece.
    {"partner_company_id=7;page=2", "partner_company_id", std::nullopt},
    {"partner_company_id=7;page=2", "page", std::nullopt},
    {"partner_company_id=7;page=2", "partner_company_id=7;page", std::nullopt},
    {"partner_company_id=1;&partner_company_id=7", "partner_company_id", "7"},
    {"partner_company_id=%3B&x=1", "partner_company_id", ";"},
    // Names match exactly, after decoding.
    {"Partner_Company_ID=7", "partner_company_id", std::nullopt},
    {"partner%5Fcompany%5Fid=7", "partner_company_id", "7"},
    {"partner%5fcompany%5fid=7", "partner_company_id", "7"},
    {"keywor%64=x", "keyword", "x"},
    {"keyword+=x", "keyword", std::nullopt},
    {"keyword+=x", "keyword ", "x"},
    {"keywor=x&keywordx=y", "keyword", std::nullopt},
    {"keywordx=y&keyword=z", "keyword", "z"},
    {"=x&keyword=y", "", "x"},
    // A bad escape in the name or the value drops the piece.
    {"partner_company_id=7%ZZ", "partner_company_id", std::nullopt},
    {"partner_company_id=7%ZZ&partner_company_id=8", "partner_company_id", "8"},
    {"keyword=50%&partner_company_id=7", "keyword", std::nullopt},
    {"keyword=50%&partner_company_id=7", "partner_company_id", "7"},
    {"keyword=%2", "keyword", std::nullopt},
    {"keyword=%2&keyword=b", "keyword", "b"},
    {"key%ZZword=1&keyword=2", "keyword", "2"},
    {"keyword%=1&keyword=2", "keyword", "2"},
    // Value decoding.
    {"keyword=50%25", "keyword", "50%"},
    {"keyword=a+b", "keyword", "a b"},
    {"keyword=a%2Bb", "keyword", "a+b"},
    {"keyword=a%2bb", "keyword", "a+b"},
    {"keyword=a=b=c", "keyword", "a=b=c"},
    {"keyword=%e0%B8%81", "keyword", "\xe0\xb8\x81"},
    {"keyword=%00", "keyword", std::string(1, '\0')},
    {"keyword=%20%20x%20", "keyword", "  x "},
    {"partner_company_id=+7", "partner_company_id", " 7"},
    {"partner_company_id=%2B7", "partner_company_id", "+7"},
    {"page=%202", "page", " 2"},
    {"date_from=2024%2F01%2F01", "date_from", "2024/01/01"},
};

TEST(QueryValuesTest, Get) {
  for (const GetCase& c : kGetCases) {
    EXPECT_EQ(reports::QueryValues(c.query).Get(c.name), c.want)
        << "query: " << c.query << " name: " << c.name;
  }
}

TEST(QueryValuesTest, MebibyteQuery) {
  std::string q;
  // Dropped "page" pieces all the way; the first kept one is at the end.
  while (q.size() < (1u << 20) - 16) q += "x=1&page=%ZZ&page;=2&";
  // Each turn of the loop adds 21 bytes, so it stops at 1048572 after 49932 turns, and these 14
  // bytes bring the query to 1048586, just over a mebibyte. The second page value shows that the
  // earlier one still wins at the very end.
  q += "page=9&page=10";
  const reports::QueryValues v(q);
  EXPECT_EQ(v.Get("page"), "9");
  EXPECT_EQ(v.Get("x"), "1");
  // A name that never occurs can be ruled out only after the whole query has been read.
  EXPECT_EQ(v.Get("limit"), std::nullopt);
}

struct IntCase {
  std::string_view in;
  bool ok;
  int64_t want;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The range is lopsided: 9223372036854775808 is refused without a sign but accepted with a minus.
// 18446744073709551623 is 2^64 + 7, so a sum that wrapped unnoticed would pass it off as 7.
// Leading zeros don't count towards overflow, so a limit on text length would be wrong.
const IntCase kIntCases[] = {
    {"0", true, 0},
    {"7", true, 7},
    {"+7", true, 7},
    {"-7", true, -7},
    {"-0", true, 0},
    {"007", true, 7},
    {"-007", true, -7},
    {"00000000000000000000000000042", true, 42},
    {"9223372036854775807", true, kMax},
    {"+9223372036854775807", true, kMax},
    {"-9223372036854775807", true, kMin + 1},
    {"-9223372036854775808", true, kMin},
    {"0009223372036854775807", true, kMax},
    {"9223372036854775808", false, 0},
    {"-9223372036854775809", false, 0},
    {"9223372036854775810", false, 0},
    {"18446744073709551615", false, 0},
    {"18446744073709551616", false, 0},
    {"18446744073709551623", false, 0},
    {"99999999999999999999", false, 0},
    {"92233720368547758070", false, 0},
    {"", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"+-1", false, 0},
    {"--1", false, 0},
    {"++1", false, 0},
    {" 2", false, 0},
    {"2 ", false, 0},
    {" 7", false, 0},
    {"1_0", false, 0},
    {"2.0", false, 0},
    {"1.5", false, 0},
    {"1e3", false, 0},
    {"0x10", false, 0},
    {"abc", false, 0},
    {"12a", false, 0},
    {"\xe0\xb9\x91", false, 0},  // Thai digit one
    {std::string_view("1\0", 2), false, 0},
};

TEST(ParseInt64Test, Table) {
  for (const IntCase& c : kIntCases) {
    // No row expects 12345, so finding it afterwards proves that a failed parse left the output
    // alone. The 0 in failing rows is never compared.
    int64_t out = 12345;
    EXPECT_EQ(reports::ParseInt64(c.in, out), c.ok) << "in: " << c.in;
    EXPECT_EQ(out, c.ok ? c.want : 12345) << "in: " << c.in;
  }
}

// The two steps together, as the endpoints read "partner_company_id".
struct PartnerCase {
  std::string_view query;
  std::optional<int64_t> want;  // nullopt: no integer text
};

// A raw plus decodes to a space, so "+7" reaches the parser as " 7" and is refused, while "%2B7"
// arrives as "+7" and gives 7.
const PartnerCase kPartnerCases[] = {
    {"partner_company_id=7", 7},
    {"partner_company_id=%2B7", 7},
    {"partner_company_id=007", 7},
    {"partner_company_id=+7", std::nullopt},
    {"partner_company_id=9223372036854775807", kMax},
    {"partner_company_id=9223372036854775808", std::nullopt},
    {"partner_company_id=%2D9223372036854775808", kMin},
    {"partner_company_id=1.5", std::nullopt},
    {"partner_company_id=", std::nullopt},
};

TEST(QueryValuesTest, IntegerParameter) {
  for (const PartnerCase& c : kPartnerCases) {
    const std::optional<std::string> text =
        reports::QueryValues(c.query).Get("partner_company_id");
    // Every row carries the parameter, so an expected nullopt has to come from the parser. Even an
    // empty value counts as present here.
    EXPECT_TRUE(text.has_value()) << c.query;
    int64_t v = 0;
    // The expectation above doesn't stop the test when it fails, so text is tested again before it
    // is dereferenced.
    const bool ok = text && reports::ParseInt64(*text, v);
    EXPECT_EQ(ok ? std::optional<int64_t>(v) : std::nullopt, c.want)
        << c.query;
  }
}

}  // namespace
}  // namespace tarvelin
