/*
 * Checks the command line's parsing and the texts printed for version and help. Parse forwards to
 * ParseCommandLine, whose result is either a Command or an invalid-argument error with fixed
 * wording. The help tests compare against Usage, SettingsSummary and AllSettings rather than a
 * copied text, so they follow the settings table when it changes.
 */
#include "settings/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/setting_table.h"

namespace tarvelin {
namespace {

using settings::Command;

Result<Command> Parse(const std::vector<std::string_view>& args) {
  return settings::ParseCommandLine(args);
}

TEST(CommandLineTest, NoneOrOneFlag) {
  // No argument at all is valid and means serving.
  const std::pair<std::vector<std::string_view>, Command> cases[] = {
      {{}, Command::kServe},
      {{"--version"}, Command::kVersion},
      {{"--help"}, Command::kHelp},
      {{"--check"}, Command::kCheck},
  };
  for (const auto& [args, want] : cases) {
    const Result<Command> got = Parse(args);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(args) << ": " << got.error().text();
    EXPECT_EQ(got.value(), want) << ::testing::PrintToString(args);
  }
}

TEST(CommandLineTest, AnythingElseIsAUsageError) {
  // Flags match exactly: other case, a trailing space or "=yes" makes them unknown. The count is
  // judged before the content, so "--check", "", "x" reports 3 arguments and not the unknown "".
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--nope"}, "unknown argument \"--nope\""},
      {{"-h"}, "unknown argument \"-h\""},
      {{"-v"}, "unknown argument \"-v\""},
      {{"--HELP"}, "unknown argument \"--HELP\""},
      {{"--help "}, "unknown argument \"--help \""},
      {{"check"}, "unknown argument \"check\""},
      {{"--check=yes"}, "unknown argument \"--check=yes\""},
      {{"--"}, "unknown argument \"--\""},
      {{""}, "unknown argument \"\""},
      {{"--help", "--check"}, "2 arguments given, one at most"},
      {{"--version", "--version"}, "2 arguments given, one at most"},
      {{"--check", "", "x"}, "3 arguments given, one at most"},
  };
  for (const auto& [args, want] : cases) {
    const Result<Command> got = Parse(args);
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_TRUE(got.error().IsInvalidArgument()) << want;
  }
}

TEST(CommandLineTest, VersionNamesVersionAndCommit) {
  EXPECT_EQ(settings::VersionText({"1.2.3", "0123456789ab"}),
            "tarvelin 1.2.3 (commit 0123456789ab)");
  EXPECT_EQ(settings::VersionText({"1.0.0", "unknown"}), "tarvelin 1.0.0 (commit unknown)");
}

// The help opens with the usage, names each flag on a line of its own and
// ends with the whole settings table.
TEST(CommandLineTest, HelpHasUsageFlagsAndSettings) {
  const std::string help = settings::HelpText();
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(help.rfind(settings::Usage(), 0), 0u) << help;
  for (const char* flag : {"--version", "--help", "--check"}) {
    // The line feed and two spaces in front, and two behind, tie the match to the flag's own line;
    // a mention inside the usage text does not count.
    EXPECT_NE(help.find(std::string("\n  ") + flag + "  "), std::string::npos) << flag;
    // Every flag the help shows is one the parser takes.
    EXPECT_TRUE(Parse({flag}).ok()) << flag;
  }
  const std::string table = settings::SettingsSummary();
  // Must hold before the subtraction below, which is unsigned and would wrap round if the help
  // were shorter than the table.
  ASSERT_GE(help.size(), table.size());
  EXPECT_EQ(help.substr(help.size() - table.size()), table);
}

TEST(CommandLineTest, SettingsSummaryIsOneAlignedLineEach) {
  const std::string table = settings::SettingsSummary();
  // Offset of the next unread row; it moves past one line feed per setting.
  size_t at = 0;
  size_t default_column = std::string::npos;
  size_t meaning_column = std::string::npos;
  for (const settings::SettingInfo& s : settings::AllSettings()) {
    const size_t end = table.find('\n', at);
    ASSERT_NE(end, std::string::npos) << s.name;
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    EXPECT_EQ(line.rfind("  " + std::string(s.name) + "  ", 0), 0u) << line;
    // The search starts behind the two-space indent and the name, so a default that also occurs in
    // the name is not found there.
    const size_t d = line.find(s.ShownDefault(), 2 + s.name.size());
    // Searched from the end, as the meaning must be the last thing on the line; the check on its
    // end position below proves it.
    const size_t m = line.rfind(s.meaning);
    ASSERT_NE(d, std::string::npos) << line;
    ASSERT_EQ(m + s.meaning.size(), line.size()) << line;
    // The first row fixes both columns, and the later rows are measured against it.
    if (default_column == std::string::npos) {
      default_column = d;
      meaning_column = m;
    }
    EXPECT_EQ(d, default_column) << line;
    EXPECT_EQ(m, meaning_column) << line;
  }
  // All settings are used up, so any text left over would be a row without a setting.
  EXPECT_EQ(at, table.size()) << "lines beyond the table's rows";
}

}  // namespace
}  // namespace tarvelin
