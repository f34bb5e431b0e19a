/*
 * Checks how front/path.h cleans, percent-decodes and percent-encodes request paths, using tables
 * of inputs and expected results. Every check in a table loop streams its input into the failure
 * message, so a broken row names itself. The cleaning table serves two tests, the second feeding
 * its expected column back in. The last test joins the two other functions and sends every byte
 * value through encoding and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "front/path.h"

namespace tarvelin {
namespace {

struct CleanCase {
  std::string_view in;
  std::string_view want;
};

const CleanCase kCleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"health", "/health"},
    {"/health", "/health"},
    {"//health", "/health"},
    {"///", "/"},
    {"/health/", "/health/"},
    {"/health//", "/health/"},
    {"/api//reports/cases/list", "/api/reports/cases/list"},
    {"/a//b///c/", "/a/b/c/"},
    {"/a/./b/../c", "/a/c"},
    {".", "/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/..", "/"},
    {"/../", "/"},
    {"/../a", "/a"},
    {"a/../..", "/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/../../../c", "/c"},
    {"/abc/def/../x", "/abc/x"},
    {"/..a/b..", "/..a/b.."},
    {"/a/...", "/a/..."},
    {"/.hidden/./x", "/.hidden/x"},
};

TEST(CleanPathTest, Table) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(front::CleanPath(c.in), c.want) << "in: " << c.in;
  }
}

// Cleaning twice must equal cleaning once, so a result such as /a/b/c/ has to come back as it is.
// A row added to the table extends this test too.
TEST(CleanPathTest, CleanPathsStayUnchanged) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(front::CleanPath(c.want), c.want) << "in: " << c.want;
  }
}

struct UnescapeCase {
  std::string_view in;
  bool ok;
  std::string_view want;
};

const UnescapeCase kUnescapeCases[] = {
    {"/health", true, "/health"},
    {"", true, ""},
    {"/a%20b", true, "/a b"},
    {"/a%2fb%2F", true, "/a/b/"},
    {"/%e0%B8%81", true, "/\xe0\xb8\x81"},
    {"/a+b", true, "/a+b"},
    {"/%2B", true, "/+"},
    {"/%25", true, "/%"},
    {"/%00x", true, std::string_view("/\0x", 3)},
    {"/%", false, ""},
    {"/%2", false, ""},
    {"/%zz", false, ""},
    {"/%g0", false, ""},
    {"/%0g", false, ""},
    {"/a%", false, ""},
    {"/%%41", false, ""},
    {"/ok%41/then%x", false, ""},
};

TEST(UnescapePathTest, Table) {
  for (const UnescapeCase& c : kUnescapeCases) {
    // Starts with text in it so that decoding must replace the string: appending would turn
    // /health into stale/health.
    std::string out = "stale";
    EXPECT_EQ(front::UnescapePath(c.in, out), c.ok) << "in: " << c.in;
    // The output is compared for successful rows only, so a failing row promises nothing about
    // what out holds.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << "in: " << c.in;
    }
  }
}

struct EscapeCase {
  std::string_view in;
  std::string_view want;
};

const EscapeCase kEscapeCases[] = {
    {"/health", "/health"},
    {"/AZaz09-_.~$&+,/:;=@", "/AZaz09-_.~$&+,/:;=@"},
    {"/a b", "/a%20b"},
    {"/a?b#c", "/a%3Fb%23c"},
    {"/100%", "/100%25"},
    {"/\"<>\\", "/%22%3C%3E%5C"},
    {"/\xe0\xb8\x81", "/%E0%B8%81"},
    {std::string_view("/\0\x7f\xff", 4), "/%00%7F%FF"},
};

TEST(EscapePathTest, Table) {
  for (const EscapeCase& c : kEscapeCases) {
    EXPECT_EQ(front::EscapePath(c.in), c.want) << "in: " << c.in;
  }
}

TEST(EscapePathTest, UnescapeRestoresEveryByte) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(front::UnescapePath(front::EscapePath(all), back));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace tarvelin
