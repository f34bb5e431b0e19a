/*
 * Checks how settings are put together from environment, settings file and defaults, and how they
 * are written as a MySQL DSN. Loading a file also writes its names into the process environment,
 * so that environment is state shared by all tests. ConfigFixture therefore hides the config
 * variables behind an EnvGuard and gives each test its own directory. A test must Track any
 * further name before it sets it or loads a file that does. Most checks are table rows run through
 * parameterized tests, with single tests for special files and paths.
 */
#include "settings/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelin {
namespace {

using namespace std::string_literals;

// The variables Load reads; SetUp clears them so that values from the developer's shell cannot
// reach a test.
const char* const kConfigNames[] = {"APP_PORT", "DB_HOST",    "DB_PORT",
                                    "DB_NAME",  "DB_USER",    "DB_PASS",
                                    "DB_CHARSET", "DB_PARSE_TIME", "DB_LOC"};

// Saves the named variables, unsets them, and puts them back when it goes.
class EnvGuard {
 public:
  void Track(const std::string& name) {
    // The first call wins. A second one would save the test's own value as if it were the
    // original, and would unset what the test has just set.
    if (saved_.count(name) != 0) return;
    const char* v = ::getenv(name.c_str());
    // Unset and set-to-empty are kept apart: nullopt leads to unsetenv at the end, an empty string
    // is put back as an empty string.
    saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// nullopt for an unset variable, so that a test can tell it from one set to "".
std::optional<std::string> Env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A fresh directory per test; the settings file is written there.
class ConfigFixture : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kConfigNames) env_.Track(name);
    char tmpl[] = "/tmp/tarvelin_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Just a path at this point; the file exists once a test calls WriteFile.
    path_ = dir_ + "/.env";
  }
  void TearDown() override {
    // The file goes first because rmdir removes empty directories alone. When no file was written,
    // remove fails without consequence. Anything else a test creates in dir_ it has to delete
    // itself.
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  void WriteFile(const std::string& content) {
    std::ofstream out(path_, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good());
  }

  // Restores the environment when the fixture object is destroyed, which is after TearDown.
  EnvGuard env_;
  std::string dir_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Load over environment, settings file and defaults.

using Field = std::string settings::Config::*;

// One row of the Load table. An empty error means success is expected, and fields are compared in
// that case alone; after is compared either way. In after, nullopt demands that the variable is
// unset.
struct LoadCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;  // set before Load
  std::optional<std::string> file;                       // none: no file at all
  std::string error;                                     // empty: Load succeeds
  std::vector<std::pair<Field, std::string>> fields;     // checked on success
  std::vector<std::pair<std::string, std::optional<std::string>>> after;  // environment after Load
};

// What Load yields when nothing but DB_NAME=cases and DB_USER=reader is given, whichever source
// they come from.
const std::vector<std::pair<Field, std::string>> kDefaultsWithCasesReader = {
    {&settings::Config::app_port, "8095"},       {&settings::Config::db_host, "127.0.0.1"},
    {&settings::Config::db_port, "3306"},        {&settings::Config::db_name, "cases"},
    {&settings::Config::db_user, "reader"},      {&settings::Config::db_pass, ""},
    {&settings::Config::db_charset, "utf8mb4"},  {&settings::Config::db_parse_time, "true"},
    {&settings::Config::db_loc, "Asia%2FBangkok"},
};

// A settings-file line of exactly n bytes before its line end.
std::string LongLine(const std::string& name, size_t n, char fill = 'x') {
  // Name and "=" count towards n: for "TV_LONG" and 65535 the value has 65535 - 7 - 1 = 65527
  // bytes. n must be larger than the name's length, or the unsigned subtraction wraps.
  return name + "=" + std::string(n - name.size() - 1, fill);
}

constexpr int kManyLines = 40;

std::string ManyLine(int i) {
  return LongLine("TV_L" + std::to_string(i), 1999, static_cast<char>('a' + i % 26));
}

// The part behind "=", as the variable must hold it after loading.
std::string ManyValue(int i) { return ManyLine(i).substr(ManyLine(i).find('=') + 1); }

std::vector<LoadCase> LoadCases() {
  const std::string users = "DB_NAME=cases\nDB_USER=reader\n";
  // 40 lines of 2,000 bytes: line 32 straddles the first 64 KiB read block.
  std::string many_lines;
  for (int i = 0; i < kManyLines; ++i) many_lines += ManyLine(i) + "\n";
  many_lines += users;
  // The line limit counts all bytes before the line feed, a carriage return included: 65,535 is
  // read, 65,534 plus CR is read, 65,535 plus CR is not. Reading stops at a line that is too long,
  // so later lines are lost while earlier ones stay set. substr(8) skips "TV_LONG=". The literal
  // with NUL bytes needs the s suffix, as a plain C string would end at the first NUL. Row names
  // become test names, so they must be unique and made of letters and digits.
  return {
      {"NoFileEnvAndDefaults", {{"DB_NAME", "cases"}, {"DB_USER", "reader"}}, std::nullopt, "",
       kDefaultsWithCasesReader, {}},
      {"NoFileNothingSet", {}, std::nullopt, "DB_NAME is required", {}, {}},
      {"NameCheckedBeforeUser", {{"DB_USER", "reader"}}, std::nullopt, "DB_NAME is required", {}, {}},
      {"UserBlank", {{"DB_NAME", "cases"}, {"DB_USER", "   "}}, std::nullopt,
       "DB_USER is required", {}, {}},
      {"UserUnicodeBlank", {{"DB_NAME", "cases"}, {"DB_USER", "\u00A0\u3000\u2028"}}, std::nullopt,
       "DB_USER is required", {}, {}},
      {"EnvTrimmedAndEveryField",
       {{"APP_PORT", " 9000 "}, {"DB_HOST", "\tdb.local\n"}, {"DB_PORT", "3307"},
        {"DB_NAME", "\u00A0cases\u3000"}, {"DB_USER", " reader "}, {"DB_PASS", " p a s s "},
        {"DB_CHARSET", "utf8mb4,utf8"}, {"DB_PARSE_TIME", "false"}, {"DB_LOC", "UTC"}},
       std::nullopt, "",
       {{&settings::Config::app_port, "9000"}, {&settings::Config::db_host, "db.local"}, {&settings::Config::db_port, "3307"},
        {&settings::Config::db_name, "cases"}, {&settings::Config::db_user, "reader"}, {&settings::Config::db_pass, "p a s s"},
        {&settings::Config::db_charset, "utf8mb4,utf8"}, {&settings::Config::db_parse_time, "false"},
        {&settings::Config::db_loc, "UTC"}},
       {}},
      {"BlankEnvDefaults", {{"DB_NAME", "cases"}, {"DB_USER", "reader"}, {"APP_PORT", ""},
                            {"DB_HOST", " "}, {"DB_LOC", "\t"}},
       std::nullopt, "", kDefaultsWithCasesReader, {}},
      {"FileOnly", {}, users, "", kDefaultsWithCasesReader, {}},
      {"BlankEnvWinsOverFile", {{"DB_NAME", "  "}}, users, "DB_NAME is required", {},
       {{"DB_NAME", "  "}, {"DB_USER", "reader"}}},
      {"EmptyEnvWinsOverFile", {{"DB_NAME", "cases"}, {"DB_PASS", ""}},
       "DB_PASS=secret\nDB_USER=reader\n", "", {{&settings::Config::db_pass, ""}}, {{"DB_PASS", ""}}},
      {"EnvWinsOverFile", {{"DB_NAME", "envdb"}}, users, "", {{&settings::Config::db_name, "envdb"}}, {}},
      {"FirstLineWins", {}, "DB_NAME=first\nDB_USER=reader\nDB_NAME=second\n", "",
       {{&settings::Config::db_name, "first"}}, {}},
      {"DoubleQuotes", {}, "DB_NAME=\"cases\"\nDB_USER=reader", "", {{&settings::Config::db_name, "cases"}}, {}},
      {"SingleQuotes", {}, "DB_NAME='cases'\nDB_USER=reader", "", {{&settings::Config::db_name, "cases"}}, {}},
      {"MixedQuotes", {}, "DB_NAME=\"cases'\nDB_USER=reader", "", {{&settings::Config::db_name, "cases"}}, {}},
      {"UnpairedManyQuotes", {}, "DB_NAME=\"'\"cases\nDB_USER=''reader\"'\"", "",
       {{&settings::Config::db_name, "cases"}, {&settings::Config::db_user, "reader"}}, {}},
      {"InnerQuotesKept", {}, "DB_NAME=\"ca\"s'es\"\nDB_USER=reader", "",
       {{&settings::Config::db_name, "ca\"s'es"}}, {}},
      {"BlanksInsideQuotes", {}, "DB_NAME=\" cases \"\nDB_USER=reader", "",
       {{&settings::Config::db_name, "cases"}}, {{"DB_NAME", " cases "}}},
      {"OnlyQuotes", {{"DB_NAME", "cases"}}, "DB_PASS=\"'\"\nDB_USER=reader", "",
       {{&settings::Config::db_pass, ""}}, {{"DB_PASS", ""}}},
      {"SplitAtFirstEquals", {}, "DB_NAME=a=b\nDB_USER=reader", "", {{&settings::Config::db_name, "a=b"}}, {}},
      {"ExportPrefixIsPartOfName", {}, "export DB_NAME=cases\nDB_USER=reader\n",
       "DB_NAME is required", {}, {{"export DB_NAME", "cases"}, {"DB_NAME", std::nullopt}}},
      {"Comments", {},
       "# DB_PASS=one\n   # DB_PASS=two\n\u00A0#DB_PASS=three\nDB_NAME=cases # main\nDB_USER=reader\n",
       "", {{&settings::Config::db_name, "cases # main"}, {&settings::Config::db_pass, ""}},
       {{"DB_PASS", std::nullopt}, {"# DB_PASS", std::nullopt}, {"#DB_PASS", std::nullopt}}},
      {"LinesWithoutName", {}, "DB_NAME\n=cases\n  = reader\nDB_USER=reader\n", "DB_NAME is required",
       {}, {{"DB_NAME", std::nullopt}, {"DB_USER", "reader"}}},
      {"BlankLinesAndSpacesAroundParts", {},
       "\n\n  DB_NAME  =  cases  \n\t\n\u3000DB_USER\u00A0=\u2028reader\u0085", "",
       {{&settings::Config::db_name, "cases"}, {&settings::Config::db_user, "reader"}},
       {{"DB_NAME", "cases"}, {"DB_USER", "reader"}}},
      {"CRLF", {}, "DB_NAME=cases\r\nDB_USER=reader\r\nTV_RAW=\"v\"\r\n", "",
       kDefaultsWithCasesReader, {{"DB_NAME", "cases"}, {"TV_RAW", "v"}}},
      {"CROnlyIsOneLine", {}, "DB_NAME=cases\rDB_USER=reader\r", "DB_USER is required", {},
       {{"DB_NAME", "cases\rDB_USER=reader"}, {"DB_USER", std::nullopt}}},
      {"ByteOrderMarkKeptInName", {}, "\xEF\xBB\xBF" + users, "DB_NAME is required", {},
       {{"\xEF\xBB\xBF" "DB_NAME", "cases"}, {"DB_NAME", std::nullopt}, {"DB_USER", "reader"}}},
      {"NamesOutsideConfigSet", {}, "TV_EXTRA=1\nTV_OTHER = two words \n" + users, "",
       kDefaultsWithCasesReader, {{"TV_EXTRA", "1"}, {"TV_OTHER", "two words"}}},
      {"UnstorableNamesAndValues", {},
       "TV_N\0UL=x\nTV_V=a\0b\n=lost\n"s + users, "", kDefaultsWithCasesReader,
       {{"TV_N", std::nullopt}, {"TV_V", std::nullopt}}},
      {"LineOf65535Read", {}, "DB_NAME=cases\n" + LongLine("TV_LONG", 65535) + "\nDB_USER=reader\n",
       "", {{&settings::Config::db_user, "reader"}}, {{"TV_LONG", LongLine("TV_LONG", 65535).substr(8)}}},
      {"LineOf65536StopsReading", {},
       "DB_NAME=cases\n" + LongLine("TV_LONG", 65536) + "\nDB_USER=reader\nTV_AFTER=1\n",
       "DB_USER is required", {},
       {{"DB_NAME", "cases"}, {"TV_LONG", std::nullopt}, {"TV_AFTER", std::nullopt}}},
      {"DroppedCRCountsTowardsLimit", {},
       "DB_NAME=cases\n" + LongLine("TV_LONG", 65535) + "\r\nDB_USER=reader\n",
       "DB_USER is required", {}, {{"DB_NAME", "cases"}, {"TV_LONG", std::nullopt}}},
      {"LineOf65534PlusCRRead", {},
       "DB_NAME=cases\n" + LongLine("TV_LONG", 65534) + "\r\nDB_USER=reader\n", "",
       {{&settings::Config::db_user, "reader"}}, {{"TV_LONG", LongLine("TV_LONG", 65534).substr(8)}}},
      {"LastLineOf65535WithoutLF", {}, users + LongLine("TV_LONG", 65535), "",
       {{&settings::Config::db_user, "reader"}}, {{"TV_LONG", LongLine("TV_LONG", 65535).substr(8)}}},
      {"LastLineOf65536WithoutLF", {}, users + LongLine("TV_LONG", 65536), "",
       {{&settings::Config::db_user, "reader"}}, {{"TV_LONG", std::nullopt}}},
      {"ManyLinesAcrossReadBlocks", {}, many_lines, "", kDefaultsWithCasesReader,
       {{"TV_L0", ManyValue(0)}, {"TV_L32", ManyValue(32)}, {"TV_L39", ManyValue(39)}}},
  };
}

// Parameter and fixture together: each row gets its own SetUp, directory and EnvGuard.
class LoadTest : public ConfigFixture, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, Loads) {
  const LoadCase& c = GetParam();
  // Tracking comes before any setenv, because the first Track of a name also unsets it. The names
  // a file may set are covered here too, so they are removed again after the test.
  for (const auto& [name, value] : c.after) env_.Track(name);
  // If the name was tracked above, Track does nothing here and setenv simply gives the case its
  // starting value.
  for (const auto& [name, value] : c.env) {
    env_.Track(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Names of the file that the case does not name itself are cleared too.
  for (int i = 0; i < kManyLines; ++i) env_.Track("TV_L" + std::to_string(i));
  // Names already tracked are skipped, so this does not undo what the case set. The byte order
  // mark is a literal of its own because "D" is a hex digit and would otherwise be read as part of
  // the \xBF escape.
  for (const char* extra : {"TV_LONG", "TV_AFTER", "TV_EXTRA", "TV_OTHER", "TV_RAW", "TV_N",
                            "TV_V", "export DB_NAME", "\xEF\xBB\xBF" "DB_NAME"}) {
    env_.Track(extra);
  }
  // Without a file in the row, path_ names nothing, which Load must accept.
  if (c.file) WriteFile(*c.file);

  Result<settings::Config> got = settings::Load(path_);

  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    for (const auto& [field, want] : c.fields) EXPECT_EQ(got.value().*field, want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Checked after failures as well: Load may have set variables from the file before it found a
  // required one missing, as in "BlankEnvWinsOverFile", where DB_USER is set although DB_NAME is
  // reported.
  for (const auto& [name, want] : c.after) EXPECT_EQ(Env(name), want) << "variable " << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadTest, testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// LoadDotEnv's own result, which Load ignores.

struct DotEnvCase {
  // Names the test, as in the Load table.
  std::string name;
  std::optional<std::string> file;
  bool ok;
  std::optional<std::string> tv_first;  // TV_FIRST afterwards
};

// `head` followed by comment lines, exactly `size` bytes in all.
std::string PaddedTo(std::string head, size_t size) {
  // 2 + 97 + 1 = 100 bytes, so the loop adds whole lines of 100.
  const std::string comment = "# " + std::string(97, 'c') + "\n";
  while (head.size() + comment.size() <= size) head += comment;
  // The remainder, 0 to 99 bytes, is a last comment without a line feed. For an 11-byte head and
  // 1,048,576 bytes in all, 10,485 lines bring it to 1,048,511 and 65 '#' follow. The head must
  // not be longer than size, or the subtraction wraps.
  head += std::string(size - head.size(), '#');
  return head;
}

class DotEnvTest : public ConfigFixture, public testing::WithParamInterface<DotEnvCase> {};

TEST_P(DotEnvTest, ReportsWhatStoppedReading) {
  const DotEnvCase& c = GetParam();
  // Both names occur in the rows' files, and loading writes them into the environment.
  env_.Track("TV_FIRST");
  env_.Track("TV_LONG");
  if (c.file) WriteFile(*c.file);
  const Status s = settings::LoadDotEnv(path_);
  EXPECT_EQ(s.ok(), c.ok) << s.error().text();
  if (!c.ok) {
    EXPECT_FALSE(s.error().text().empty());
  }
  // Tells a partial read from a refused one: a line that is too long fails but keeps the TV_FIRST
  // read before it, while a file over the size cap fails and sets nothing.
  EXPECT_EQ(Env("TV_FIRST"), c.tv_first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotEnvTest,
    testing::ValuesIn(std::vector<DotEnvCase>{
        {"MissingFile", std::nullopt, false, std::nullopt},
        {"EmptyFile", "", true, std::nullopt},
        {"ReadToEnd", "TV_FIRST=1\n", true, "1"},
        {"LongLine", "TV_FIRST=1\n" + LongLine("TV_LONG", 65536) + "\n", false, "1"},
        {"LongLastLine", "TV_FIRST=1\n" + LongLine("TV_LONG", 65536), false, "1"},
        // A settings file holds a few lines; one over 1 MiB is refused whole.
        {"AtSizeCap", PaddedTo("TV_FIRST=1\n", 1 << 20), true, "1"},
        {"OverSizeCap", PaddedTo("TV_FIRST=1\n", (1 << 20) + 1), false, std::nullopt},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigFixture, DotEnvOnDirectoryFailsAndSetsNothing) {
  // The directory exists, so this failure differs from that of a missing file.
  const Status s = settings::LoadDotEnv(dir_);
  EXPECT_FALSE(s.ok());
}

TEST_F(ConfigFixture, OnlyARegularFileIsRead) {
  env_.Track("TV_FIRST");
  // A FIFO with a writer: reading it would take whatever the writer sends,
  // and wait for as long as the writer stays.
  const std::string fifo = dir_ + "/fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, O_RDWR opens a FIFO at once without waiting for another end, and the bytes written
  // next stay in the pipe's buffer for whoever reads.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // 11 is the length of "TV_FIRST=1" and its line feed; it is a valid line, so reading the FIFO
  // would show up as a set variable.
  ASSERT_EQ(::write(writer, "TV_FIRST=1\n", 11), 11);
  // Ends the writer after 300 ms. A loader that did read the FIFO would then reach its end, and
  // the test would fail instead of hanging.
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(writer);
  });
  const Status from_fifo = settings::LoadDotEnv(fifo);
  // Joined before the checks: destroying a thread that is still joinable ends the whole program.
  closer.join();
  ::unlink(fifo.c_str());
  EXPECT_FALSE(from_fifo.ok());
  // The status alone would not prove that nothing was read.
  EXPECT_EQ(Env("TV_FIRST"), std::nullopt);

  // A link to a device that never ends.
  const std::string link = dir_ + "/random.env";
  // Like the FIFO, the link is deleted by the test itself, since TearDown removes path_ alone and
  // rmdir would then fail on a directory that is not empty.
  ASSERT_EQ(::symlink("/dev/urandom", link.c_str()), 0);
  const Status from_device = settings::LoadDotEnv(link);
  ::unlink(link.c_str());
  EXPECT_FALSE(from_device.ok());
}

TEST_F(ConfigFixture, MissingFileIsNoLoadError) {
  ::setenv("DB_NAME", "cases", 1);
  ::setenv("DB_USER", "reader", 1);
  // SetUp has already tracked DB_NAME and DB_USER, so setting them directly is fine. With both
  // given, a missing file leaves nothing to complain about.
  Result<settings::Config> got = settings::Load(dir_ + "/absent.env");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().db_name, "cases");
}

TEST_F(ConfigFixture, EmptyPathReadsNoFile) {
  // A settings file in the working directory must not be picked up when the
  // path is empty.
  char* old_cwd = ::getcwd(nullptr, 0);
  // Given a null buffer and size 0, getcwd allocates the result itself, as glibc does, so it is
  // released with free.
  ASSERT_NE(old_cwd, nullptr);
  WriteFile("DB_NAME=cases\nDB_USER=reader\n");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The empty path must be tried first. Loading ".env" puts DB_NAME and DB_USER into the
  // environment, and a later Load("") would then succeed for the wrong reason.
  Result<settings::Config> got = settings::Load("");
  // The counter-check: the file in the working directory is there and valid, so the failure above
  // comes from the empty path.
  Result<settings::Config> with_file = settings::Load(".env");
  // Go back before checking the results: a failing ASSERT returns at once and would leave later
  // tests in a directory that TearDown deletes.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::free(old_cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "DB_NAME is required");
  ASSERT_TRUE(with_file.ok()) << with_file.error().text();
  EXPECT_EQ(with_file.value().db_name, "cases");
}

// ---------------------------------------------------------------------------
// GetEnv

struct GetEnvCase {
  // Test name; value is the variable's content before the call, and want is what GetEnv must
  // return.
  std::string name;
  std::optional<std::string> value;  // none: unset
  std::string fallback;
  std::string want;
};

class GetEnvTest : public ConfigFixture, public testing::WithParamInterface<GetEnvCase> {};

TEST_P(GetEnvTest, TrimsOrFallsBack) {
  const GetEnvCase& c = GetParam();
  env_.Track("TV_KEY");
  // Track has just unset the variable, so a row without a value tests the unset case and not an
  // empty one.
  if (c.value) ::setenv("TV_KEY", c.value->c_str(), 1);
  EXPECT_EQ(settings::GetEnv("TV_KEY", c.fallback), c.want);
}

// A value that is blank after trimming counts as missing. Trimming applies to the variable alone:
// the fallback " padded " comes back with its blanks. U+00A0 and U+3000 are blanks, the zero-width
// space U+200B is text.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetEnvTest,
    testing::ValuesIn(std::vector<GetEnvCase>{
        {"Unset", std::nullopt, "dflt", "dflt"},
        {"Empty", "", "dflt", "dflt"},
        {"Blank", " \t\r\n", "dflt", "dflt"},
        {"UnicodeBlank", "\u0085\u00A0\u3000", "dflt", "dflt"},
        {"FallbackUnchanged", std::nullopt, " padded ", " padded "},
        {"Trimmed", "  value\u2028", "dflt", "value"},
        {"InnerBlanksKept", " a  b ", "dflt", "a  b"},
        {"ZeroWidthSpaceIsText", "\u200B", "dflt", "\u200B"},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// MySqlDsn

struct DsnCase {
  std::string name;
  settings::Config cfg;
  std::string want;
};

// Needs no fixture, since the DSN is made from the Config in the row and no environment is set up
// for it.
class MySqlDsnTest : public testing::TestWithParam<DsnCase> {};

TEST_P(MySqlDsnTest, FillsFormat) { EXPECT_EQ(GetParam().cfg.MySqlDsn(), GetParam().want); }

// The Config values are given by position: app_port, then host, port, name, user, password,
// charset, parse_time and loc. app_port does not appear in the DSN. The second row shows that
// nothing is escaped: ":", "@" and "/" in user or password are copied as they are, and so
// "Asia%2FBangkok" has to be written escaped already.
INSTANTIATE_TEST_SUITE_P(
    Cases, MySqlDsnTest,
    testing::ValuesIn(std::vector<DsnCase>{
        {"Defaults",
         {"8095", "127.0.0.1", "3306", "cases", "reader", "", "utf8mb4", "true", "Asia%2FBangkok"},
         "reader:@tcp(127.0.0.1:3306)/cases?charset=utf8mb4&parseTime=true&loc=Asia%2FBangkok"},
        {"EveryFieldCopiedUnescaped",
         {"1", "[::1]", "3307", "d b", "u:ser", "p@:/?&%", "utf8mb4,utf8", "yes", "Asia/Bangkok"},
         "u:ser:p@:/?&%@tcp([::1]:3307)/d b?charset=utf8mb4,utf8&parseTime=yes&loc=Asia/Bangkok"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigFixture, LoadedDefaultsGiveDefaultDsn) {
  ::setenv("DB_NAME", "cases", 1);
  ::setenv("DB_USER", "reader", 1);
  // The whole way from environment to DSN, without a file; the result must equal the "Defaults"
  // row above, which builds its Config by hand.
  Result<settings::Config> got = settings::Load("");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().MySqlDsn(),
            "reader:@tcp(127.0.0.1:3306)/cases?charset=utf8mb4&parseTime=true&loc=Asia%2FBangkok");
}

}  // namespace
}  // namespace tarvelin
