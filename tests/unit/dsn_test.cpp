/*
 * Checks how a connection string is read into connection pieces, how settings are written into
 * such a string, and which time zone names are accepted. Tables of strings go through ParseDsn,
 * and the result is compared either piece by piece or by its exact error text. The settings tests
 * start from one default Config, change it, write it with MySqlDsn and read it back, so writer and
 * reader are held to the same format. The zone tests run ZoneExists against a directory built for
 * the purpose and then against the zone data of the host, which must be installed for them to
 * pass.
 */
#include "database/dsn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "settings/config.h"
#include "database/timezone.h"
#include "shared/host_port.h"

namespace tarvelin {
namespace {

using namespace std::string_literals;

// The colon is written even though the password is empty, and the slash in the zone is escaped,
// since a plain one would be taken for the slash before the database name.
constexpr const char* kDefaultDsn =
    "reader:@tcp(127.0.0.1:3306)/cases?charset=utf8mb4&parseTime=true&loc=Asia%2FBangkok";

// Compares field by field with EXPECT, so one run reports each field that differs and not just the
// first.
void ExpectParams(const database::ConnectParams& got, const database::ConnectParams& want) {
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.database, want.database);
  EXPECT_EQ(got.charsets, want.charsets);
}

// ---------------------------------------------------------------------------
// Connection strings that read.

struct ParseCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  std::string name;
  std::string dsn;
  // Filled by position: user, password, address, database, character sets.
  database::ConnectParams want;
};

// The rows pin where the string is cut. The last slash starts the database name, the last '@'
// before it ends the credentials, and the first colon ends the user. So "u:a(b)/c@tcp(db:1)/x"
// reads as user "u", password "a(b)/c" and database "x", with no escaping in the password.
std::vector<ParseCase> ParseCases() {
  const std::vector<std::string> utf8mb4 = {"utf8mb4"};
  return {
      {"Default", kDefaultDsn, {"reader", "", "127.0.0.1:3306", "cases", utf8mb4}},
      {"PasswordWithSpecials",
       "reader:p:a@s/s?w&d=1@tcp(db:3306)/cases?charset=utf8mb4&parseTime=true&loc=Asia%2FBangkok",
       {"reader", "p:a@s/s?w&d=1", "db:3306", "cases", utf8mb4}},
      {"PasswordWithParensAndSlash", "u:a(b)/c@tcp(db:1)/x", {"u", "a(b)/c", "db:1", "x", {}}},
      {"PasswordWithPercent", "u:100%zz@tcp(db:1)/x", {"u", "100%zz", "db:1", "x", {}}},
      {"UserSplitsAtFirstColon", "us:er:pw@tcp(db:1)/x", {"us", "er:pw", "db:1", "x", {}}},
      {"UserWithoutPassword", "reader@tcp(db:1)/x", {"reader", "", "db:1", "x", {}}},
      {"NoCredentials", "tcp(db:1)/x", {"", "", "db:1", "x", {}}},
      {"Empty", "", {"", "", "127.0.0.1:3306", "", {}}},
      {"OnlySlash", "/", {"", "", "127.0.0.1:3306", "", {}}},
      {"EmptyAddress", "u:p@tcp()/x", {"u", "p", "127.0.0.1:3306", "x", {}}},
      {"NetworkWithoutAddress", "u:p@tcp/x", {"u", "p", "127.0.0.1:3306", "x", {}}},
      {"AddressWithoutPort", "tcp(db.local)/x", {"", "", "db.local:3306", "x", {}}},
      {"BracketedIPv6", "tcp([::1]:3307)/x", {"", "", "[::1]:3307", "x", {}}},
      {"IPv6WithoutPortBracketed", "tcp(::1)/x", {"", "", "[::1]:3306", "x", {}}},
      {"IPv6WithPortUnbracketed", "tcp(::1:3306)/x", {"", "", "[::1:3306]:3306", "x", {}}},
      {"DatabaseDecoded", "/ca%73es+x%2f%2F", {"", "", "127.0.0.1:3306", "cases+x//", {}}},
      {"TwoCharsets", "/x?charset=utf8mb4,utf8",
       {"", "", "127.0.0.1:3306", "x", {"utf8mb4", "utf8"}}},
      {"CharsetDecoded", "/x?charset=utf8mb4%2Cbig+5",
       {"", "", "127.0.0.1:3306", "x", {"utf8mb4", "big 5"}}},
      {"ParseTimeOff", "/x?parseTime=False", {"", "", "127.0.0.1:3306", "x", {}}},
      {"LastOptionWins", "/x?parseTime=0&parseTime=TRUE&charset=a&charset=b",
       {"", "", "127.0.0.1:3306", "x", {"b"}}},
      {"EmptyLocIsUTC", "/x?loc=", {"", "", "127.0.0.1:3306", "x", {}}},
      {"LocLocal", "/x?loc=Local", {"", "", "127.0.0.1:3306", "x", {}}},
      {"LocEncodedPlus", "/x?loc=Etc%2FGMT%2B7", {"", "", "127.0.0.1:3306", "x", {}}},
      {"UnknownOptionsIgnored", "/x?timeout=%zz&flag&=v&parsetime=yes",
       {"", "", "127.0.0.1:3306", "x", {}}},
      {"QuestionMarkInOptions", "/x?charset=a?b", {"", "", "127.0.0.1:3306", "x", {"a?b"}}},
  };
}

class ParseDsnTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDsnTest, Reads) {
  Result<database::ConnectParams> got = database::ParseDsn(GetParam().dsn);
  // Must stop the test here on failure, since the next line takes the value out of the result.
  ASSERT_TRUE(got.ok()) << got.error().text();
  ExpectParams(got.value(), GetParam().want);
}

// The generator replaces GoogleTest's running index with the row's name, so a failing case can be
// found and run by name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseDsnTest, testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return info.param.name; });

// parseTime is only checked: these spellings read, any other fails.
TEST(ParseTimeTest, AcceptedSpellings) {
  // The value is compared as written and not decoded: "tru%65" would decode to "true" and is still
  // refused. Blanks, signs and mixed case such as "tRUE" fail too, and so does an empty value.
  const std::pair<const char*, bool> kCases[] = {
      {"1", true},     {"true", true},    {"TRUE", true},  {"True", true},   {"0", true},
      {"false", true}, {"FALSE", true},   {"False", true}, {"yes", false},   {"", false},
      {"tRUE", false}, {"tru%65", false}, {"+1", false},   {"true ", false},
  };
  for (const auto& [value, ok] : kCases) {
    SCOPED_TRACE(value);
    Result<database::ConnectParams> got = database::ParseDsn("/x?parseTime="s + value);
    // Both outcomes are turned into one string, so a single comparison covers an unexpected
    // success, an unexpected failure and a wrong error text. For "yes" the wanted text is "invalid
    // bool value: yes".
    EXPECT_EQ(got.ok() ? "(no error)" : got.error().text(),
              ok ? "(no error)" : "invalid bool value: "s + value);
  }
}

// ---------------------------------------------------------------------------
// Connection strings that do not read.

struct FailCase {
  std::string name;
  std::string dsn;
  // Compared in full, including the quoting of odd bytes.
  std::string error;
};

// Besides the texts, the rows pin which fault is reported when there are several: first the layout
// of the string, then the options from left to right, then the database name, and last the
// network.
std::vector<FailCase> FailCases() {
  // Ends right after "parseTime=", so each row begins with the value for it.
  const std::string head = "reader:pw@tcp(127.0.0.1:3306)/cases?charset=utf8mb4&parseTime=";
  // An unescaped slash moves the cut. In "loc=Asia/Bangkok" the last slash is the one in the zone,
  // so the part before it no longer ends in ")" and the escape hint appears. With no ")" at all,
  // as in "tcp(db:1/cases", the address counts as unterminated. A bad escape is quoted with up to
  // two bytes after the percent sign, even if that splits a UTF-8 character, and the first bad one
  // is named: "%g1" in "a%41%g1%zz", as "%41" is valid.
  return {
      {"InvalidBool", head + "yes&loc=Asia%2FBangkok", "invalid bool value: yes"},
      {"UnknownZone", head + "true&loc=Mars%2FOlympus", "unknown time zone Mars/Olympus"},
      {"UnescapedZone", head + "true&loc=Asia/Bangkok",
       "invalid DSN: did you forget to escape a param value?"},
      {"SlashInDatabase", "u:p@tcp(db:1)/ca/ses", "invalid DSN: did you forget to escape a param value?"},
      {"AddressNotTerminated", "u:p@tcp(db:1/cases",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"StraySlashWithoutParenAfterIt", "u:p@tcp(db:1)x/cases",
       "invalid DSN: did you forget to escape a param value?"},
      {"NoSlash", "u:p@tcp(db:1)", "invalid DSN: missing the slash separating the database name"},
      {"NoSlashBareWord", "cases", "invalid DSN: missing the slash separating the database name"},
      {"BadDatabaseEscape", "u:p@tcp(db:1)/ca%zzses?parseTime=true",
       R"(invalid dbname "ca%zzses": invalid URL escape "%zz")"},
      {"ShortDatabaseEscapeAtEnd", "/cases%4", R"(invalid dbname "cases%4": invalid URL escape "%4")"},
      {"FirstBadDatabaseEscape", "/a%41%g1%zz", R"(invalid dbname "a%41%g1%zz": invalid URL escape "%g1")"},
      {"DatabaseQuoting", "/q\"b\\s\t\x01\x7f\xc3\xa9\xff\u00a0\u200b\U0001F600\U000E0001%",
       R"(invalid dbname "q\"b\\s\t\x01\x7fé\xff\u00a0\u200b😀\U000e0001%": invalid URL escape "%")"},
      {"DatabaseQuotingOfMalformedUTF8", "/\xc0\x80\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80%",
       R"(invalid dbname "\xc0\x80\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80%": invalid URL escape "%")"},
      {"EscapeOfNonASCIIBytes", "/%\xe0\xb8\x81", R"(invalid dbname "%ก": invalid URL escape "%\xe0\xb8")"},
      {"BadLocEscape", "/x?loc=Asia%2", R"(invalid URL escape "%2")"},
      {"BadLocEscapeNotHex", "/x?loc=%G1Asia", R"(invalid URL escape "%G1")"},
      {"BadCharsetEscape", "/x?charset=utf8%zz", R"(invalid URL escape "%zz")"},
      {"OptionsBeforeDatabase", "/bad%zz?parseTime=yes", "invalid bool value: yes"},
      {"FirstOptionFaultWins", "/x?parseTime=no&loc=Mars%2FOlympus", "invalid bool value: no"},
      // A later good value does not make up for a faulty one.
      {"FaultyParseTimeNotOverridden", "/x?parseTime=yes&parseTime=true",
       "invalid bool value: yes"},
      {"FaultyLocNotOverridden", "/x?loc=Mars%2FOlympus&loc=UTC", "unknown time zone Mars/Olympus"},
      {"ZoneOutsideData", "/x?loc=..%2F..%2Fetc%2Fpasswd", "unknown time zone ../../etc/passwd"},
      {"AbsoluteZone", "/x?loc=%2Fetc%2Flocaltime", "unknown time zone /etc/localtime"},
      {"PlusInZoneIsBlank", "/x?loc=Etc%2FGMT+7", "unknown time zone Etc/GMT 7"},
      {"NotAZoneFile", "/x?loc=zone.tab", "unknown time zone zone.tab"},
      {"UnixNetwork", "u:p@unix(/tmp/mysql.sock)/x", "unknown network unix"},
      {"NetworkNameWithoutParens", "u:p@db:3306/x", "unknown network db:3306"},
      {"NetworkIsCaseSensitive", "u:p@TCP(db:1)/x", "unknown network TCP"},
      // The network is checked last, after the options and the database name.
      {"OptionsBeforeNetwork", "u:p@udp(db:1)/x?parseTime=yes", "invalid bool value: yes"},
      {"DatabaseBeforeNetwork", "u:p@udp(db:1)/x%zz",
       R"(invalid dbname "x%zz": invalid URL escape "%zz")"},
  };
}

class ParseDsnFailTest : public testing::TestWithParam<FailCase> {};

TEST_P(ParseDsnFailTest, Fails) {
  Result<database::ConnectParams> got = database::ParseDsn(GetParam().dsn);
  // Stops before error() is asked of a result that holds a value.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDsnFailTest, testing::ValuesIn(FailCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// From settings to connection pieces.

settings::Config Settings() {
  // Filled by position, so a change to the order of Config's fields must be followed here. The
  // zone is given already escaped, because it goes into the connection string as it stands.
  return {"8095", "127.0.0.1", "3306", "cases", "reader", "", "utf8mb4", "true", "Asia%2FBangkok"};
}

// Ties the two halves together: the string written from these settings is the very one that the
// first row of ParseCases reads.
TEST(SettingsToDsnTest, DefaultSettingsWriteTheDefaultDsn) {
  EXPECT_EQ(Settings().MySqlDsn(), kDefaultDsn);
}

// Settings written into a connection string and read back, down to the host
// and port the client library is given.
struct RoundTripCase {
  std::string name;
  // Applied to a fresh copy of the default settings, so a row states only what differs from them.
  std::function<void(settings::Config&)> change;
  database::ConnectParams want;
  std::string host, port;  // after splitting want.address
};

// Covers values that hold the format's own separators. Some come back unchanged, others are cut
// differently from how they were set, and the table records both results.
std::vector<RoundTripCase> RoundTripCases() {
  return {
      {"Defaults", [](settings::Config&) {},
       {"reader", "", "127.0.0.1:3306", "cases", {"utf8mb4"}},
       "127.0.0.1", "3306"},
      {"SpecialPasswordTwoCharsetsAndIPv6Host",
       [](settings::Config& c) {
         // Has each separator of the format in it and still reads back whole, because the cuts are
         // made at the last slash and the last '@', which come after the password.
         c.db_pass = "p:w@d/x?y&z=1%";
         c.db_charset = "utf8mb4,utf8";
         // The brackets stay in the address, where they set the port apart, and are removed when
         // the host is split off: "[::1]:3306" gives "::1" and "3306".
         c.db_host = "[::1]";
         c.db_parse_time = "0";
         c.db_loc = "UTC";
       },
       {"reader", "p:w@d/x?y&z=1%", "[::1]:3306", "cases", {"utf8mb4", "utf8"}},
       "::1", "3306"},
      // The first colon ends the user name, as the connection string reads it.
      {"UserWithColonSplits",
       [](settings::Config& c) {
         // Written as "re:ader:pw", which reads back as user "re" and password "ader:pw".
         c.db_user = "re:ader";
         c.db_pass = "pw";
       },
       {"re", "ader:pw", "127.0.0.1:3306", "cases", {"utf8mb4"}},
       "127.0.0.1", "3306"},
      // An unbracketed IPv6 host and its port do not split: the whole text
      // becomes the host, the default port is added, and the server is not
      // reached.
      {"UnbracketedIPv6HostDoesNotSplit", [](settings::Config& c) { c.db_host = "::1"; },
       {"reader", "", "[::1:3306]:3306", "cases", {"utf8mb4"}},
       "::1:3306", "3306"},
  };
}

class SettingsRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(SettingsRoundTripTest, ReadsBack) {
  const RoundTripCase& c = GetParam();
  settings::Config cfg = Settings();
  c.change(cfg);
  Result<database::ConnectParams> got = database::ParseDsn(cfg.MySqlDsn());
  ASSERT_TRUE(got.ok()) << got.error().text();
  ExpectParams(got.value(), c.want);
  // The address is split as a further step because ParseDsn returns host and port as one text.
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(got.value().address);
  ASSERT_TRUE(hp.ok()) << hp.error().text();
  EXPECT_EQ(hp.value().first, c.host);
  EXPECT_EQ(hp.value().second, c.port);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRoundTripTest, testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SettingsToDsnTest, FaultySettings) {
  struct Case {
    // A pointer to a member, so that a row can name the setting it spoils and one loop can serve
    // them all.
    std::string settings::Config::*field;
    const char* value;
    const char* error;
  };
  // Shows how a bad setting surfaces once it is part of the string. With the host "db@host" the
  // last '@' lies inside the address, so what follows it, "host:3306)", is taken for the network
  // name. The name "100%" is cut off at the question mark before it is decoded, so the escape is
  // just "%".
  const Case kCases[] = {
      {&settings::Config::db_parse_time, "yes", "invalid bool value: yes"},
      {&settings::Config::db_loc, "Mars%2FOlympus", "unknown time zone Mars/Olympus"},
      {&settings::Config::db_loc, "Asia/Bangkok", "invalid DSN: did you forget to escape a param value?"},
      {&settings::Config::db_charset, "utf8/mb4", "invalid DSN: did you forget to escape a param value?"},
      {&settings::Config::db_name, "ca/ses", "invalid DSN: did you forget to escape a param value?"},
      {&settings::Config::db_name, "100%", R"(invalid dbname "100%": invalid URL escape "%")"},
      {&settings::Config::db_host, "db@host", "unknown network host:3306)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    settings::Config cfg = Settings();
    // Changes one field of a fresh Config, so faults do not add up from row to row.
    cfg.*c.field = c.value;
    Result<database::ConnectParams> got = database::ParseDsn(cfg.MySqlDsn());
    EXPECT_EQ(got.ok() ? "(no error)" : got.error().text(), c.error);
  }
}

// ---------------------------------------------------------------------------
// ZoneExists

class ZoneExistsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarvelin_zones_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // One level below the temporary root, which leaves room for a file that is outside the zone
    // directory but still removed with the root.
    dir_ = root_ + "/zoneinfo";
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/Good");
    fs::create_directories(dir_ + "/Dir");
    // Zone files begin with the four bytes "TZif". Text, Short and Empty below each lack that
    // beginning in a different way.
    Write(dir_ + "/Good/Zone", "TZif2 rest of data");
    // Valid data under a name with a blank, so a refusal can only come from the check of the name.
    Write(dir_ + "/Good Zone", "TZif2");
    Write(dir_ + "/Text", "# tzdb text, not zone data");
    Write(dir_ + "/Short", "TZi");
    Write(dir_ + "/Empty", "");
    // Also valid data: "../Outside" would be found if the name were simply appended to the
    // directory.
    Write(root_ + "/Outside", "TZif2");
    // The target is relative to the directory of the link, so it leads to Good/Zone inside the
    // zone directory.
    fs::create_symlink("Good/Zone", dir_ + "/Link");
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of this
    // name could hang the test.
    ASSERT_EQ(::mkfifo((dir_ + "/Fifo").c_str(), 0600), 0);
    // Names of 255 and 256 bytes, both on disk.
    fs::create_directories(dir_ + "/" + Segments());
    // Segments() is 100 + 1 + 100 + 1 = 202 bytes, and 53 more make 255. The next line adds 54 for
    // 256. Both files hold valid data, so only the length tells them apart.
    Write(dir_ + "/" + Segments() + std::string(53, 'c'), "TZif2");
    Write(dir_ + "/" + Segments() + std::string(54, 'c'), "TZif2");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Split into directories because common file systems limit a single path component to 255 bytes,
  // so a 256-byte name could not be created in one piece.
  static std::string Segments() { return std::string(100, 'a') + "/" + std::string(100, 'b') + "/"; }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // A failed ASSERT returns from this helper only. SetUp goes on, with the failure recorded.
    ASSERT_TRUE(out.good()) << path;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(ZoneExistsTest, OwnZoneDirectory) {
  struct Case {
    // A std::string and not a C string, because one row has a zero byte at its end that a const
    // char* would lose.
    std::string name;
    bool want;
  };
  const std::string long_name = Segments() + std::string(53, 'c');
  // UTC and Local are accepted although the directory has no such files, and only in this
  // spelling: "utc" fails. Names that climb out, start with a slash, end with one or double it are
  // refused even where the path would lead to valid data.
  const std::vector<Case> kCases = {
      {"UTC", true},
      {"Local", true},
      {"Good/Zone", true},
      {"Link", true},
      {long_name, true},
      {long_name + "c", false},  // 256 bytes
      {"", false},
      {"Missing", false},
      {"Good", false},  // a directory
      {"Dir", false},
      {"Text", false},
      {"Short", false},
      {"Empty", false},
      {"Fifo", false},
      {"Good Zone", false},  // blank is no name character
      {"Good/Zone/", false},
      {"Good//Zone", false},
      {"/Good/Zone", false},
      {"../Outside", false},
      {"Good/../../Outside", false},
      {root_ + "/Outside", false},
      {"Good/Zone\0"s, false},
      {"utc", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(database::ZoneExists(c.name, dir_), c.want) << '"' << c.name << '"';
  }
}

// Leaves out the directory argument, so the default location is searched. The result depends on
// the zone data installed on the machine.
TEST(ZoneExistsHostTest, HostZoneData) {
  struct Case {
    const char* name;
    bool want;
  };
  // "asia/bangkok" is refused because no file has that spelling, which takes a file system that
  // tells upper from lower case. "zone.tab" is a text file and "Asia" a directory, so neither
  // counts as a zone.
  const Case kCases[] = {
      {"Asia/Bangkok", true},   {"Etc/GMT+7", true},       {"US/Eastern", true},
      {"UTC", true},            {"Local", true},           {"Mars/Olympus", false},
      {"asia/bangkok", false},  {"../etc/passwd", false},  {"/etc/passwd", false},
      {"zone.tab", false},      {"Asia", false},           {"Asia/Bangkok ", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(database::ZoneExists(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarvelin
