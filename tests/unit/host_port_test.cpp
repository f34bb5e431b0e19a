/*
 * Runs tables of literal addresses and ports through the helpers in shared/host_port.h. ParsePort
 * reads a number or refuses, SplitAtLastColon makes a lenient cut that takes a bare "::1:80", and
 * SplitHostPort applies strict bracket rules and says why it refuses. JoinHostPort goes the other
 * way, and its test feeds each joined text back to SplitHostPort, so the two must agree on when
 * brackets are needed.
 */
#include "shared/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvelin {
namespace {

// ---------------------------------------------------------------------------
// ParsePort

TEST(ParsePortTest, ReadsDigitsOnlyUpTo65535) {
  const struct {
    // A std::string, not a C string, so that the row with an embedded NUL keeps all three bytes;
    // cut at the NUL it would read "80" and be a valid port.
    std::string text;
    // nullopt means refused, which differs from port 0, a valid result here. Leading zeros are
    // decimal, so "08095" gives 8095. 4294967296 is 2^32, which would wrap to 0 in a 32-bit sum
    // and pass a check made after the loop.
    std::optional<uint16_t> want;
  } kCases[] = {
      {"80", 80},
      {"0", 0},
      {"1", 1},
      {"65535", 65535},
      {"08095", 8095},
      {"65536", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-80", std::nullopt},
      {"-0", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8 0", std::nullopt},
      {"80x", std::nullopt},
      {"0x50", std::nullopt},
      {std::string("80\0", 3), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParsePort(c.text), c.want);
  }
}

// ---------------------------------------------------------------------------
// SplitAtLastColon

TEST(SplitAtLastColonTest, CutsAtTheLastColonAndUnbracketsTheHost) {
  const struct {
    std::string address;
    // False when the address has no colon; the three fields after it are then not compared.
    bool splits;
    std::string host;
    std::string port;
    // Tells "[::1]:80" from "::1:80", which both give host "::1" and port "80". One pair of
    // brackets comes off, and just when it encloses the whole host: "[[a]]:1" gives "[a]", while
    // "[a]b:1" keeps its brackets.
    bool bracketed;
  } kCases[] = {
      {"127.0.0.1:9095", true, "127.0.0.1", "9095", false},
      {"[::1]:80", true, "::1", "80", true},
      {"::1:80", true, "::1", "80", false},
      {"::1", true, ":", "1", false},
      {"host:", true, "host", "", false},
      {":80", true, "", "80", false},
      {"[]:80", true, "", "80", true},
      {"[:80", true, "[", "80", false},
      {"[[a]]:1", true, "[a]", "1", true},
      {"a]:1", true, "a]", "1", false},
      {"[a]b:1", true, "[a]b", "1", false},
      {"host", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    const std::optional<HostPort> got = SplitAtLastColon(c.address);
    ASSERT_EQ(got.has_value(), c.splits);
    // A row that rightly does not split has no value to look into.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->bracketed, c.bracketed);
  }
}

// ---------------------------------------------------------------------------
// SplitHostPort

struct HostPortCase {
  std::string address;
  std::string host;
  std::string port;
  std::string error;  // empty: splits
};

// Holds no state; it makes each table row a test of its own, so one failing row does not stop the
// others.
class SplitHostPortTest : public testing::TestWithParam<HostPortCase> {};

TEST_P(SplitHostPortTest, Splits) {
  const HostPortCase& c = GetParam();
  Result<std::pair<std::string, std::string>> got = SplitHostPort(c.address);
  // The error text decides which half applies, so a row that expects a refusal must carry the full
  // message; its host and port are ignored.
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().first, c.host);
    EXPECT_EQ(got.value().second, c.port);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// A refusal repeats the input as "address <input>: " before the reason, except for the empty
// address, where the reason stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPortTest,
    testing::ValuesIn(std::vector<HostPortCase>{
        {"127.0.0.1:3306", "127.0.0.1", "3306", ""},
        {"db.local:3307", "db.local", "3307", ""},
        {"[::1]:3306", "::1", "3306", ""},
        {"[fe80::1%eth0]:3306", "fe80::1%eth0", "3306", ""},
        {":3306", "", "3306", ""},
        {"host:", "host", "", ""},
        {"[]:1", "", "1", ""},
        {"[::1]:", "::1", "", ""},
        {"::1", "", "", "address ::1: too many colons in address"},
        {"[a]::1", "", "", "address [a]::1: too many colons in address"},
        {"[a]b]:1", "", "", "address [a]b]:1: missing port in address"},
        {"::1:3306", "", "", "address ::1:3306: too many colons in address"},
        {"host", "", "", "address host: missing port in address"},
        {"", "", "", "missing port in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1", "", "", "address [::1: missing ']' in address"},
        {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
        {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
        {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
        {"[a[b]:1", "", "", "address [a[b]:1: unexpected '[' in address"},
        {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
        {"[a]:1]", "", "", "address [a]:1]: unexpected ']' in address"},
    }));

// ---------------------------------------------------------------------------
// JoinHostPort

TEST(JoinHostPortTest, BracketsAHostWithAColonAndSplitsBack) {
  const struct {
    std::string host;
    std::string port;
    std::string want;
  } kCases[] = {
      {"127.0.0.1", "8095", "127.0.0.1:8095"},
      {"::1", "8095", "[::1]:8095"},
      {"2001:db8::1", "80", "[2001:db8::1]:80"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"db.local", "3306", "db.local:3306"},
      {"", "8095", ":8095"},  // every interface
      {"host", "", "host:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    // Brackets must vanish on the way back: "[::1]:8095" has to return "::1" and "8095".
    Result<std::pair<std::string, std::string>> back = SplitHostPort(c.want);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), std::make_pair(c.host, c.port));
  }
}

}  // namespace
}  // namespace tarvelin
