// The command line as an operator uses it: --version and --help print and
// exit without settings or a database, anything else is a usage error that
// starts nothing, and --check runs start-up's settings and database steps
// and a read of service_cases, then exits 0 or 1 naming the failure.

#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "settings/setting_table.h"

#ifndef TARVELIN_VERSION
#error "TARVELIN_VERSION must name the project's version"
#endif

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// What one run of the binary with `args` came to.
struct Outcome {
  // An empty status is not equal to any number, so a run without an exit status fails each check
  // of it instead of passing for 0.
  std::optional<int> status;
  std::string out;
  std::vector<std::string> err;
};

// Waits for the exit before it reads the two streams, so the outcome holds all that the run wrote.
// The process lives only as long as this call.
Outcome RunWith(const Env& env, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = 20s) {
  ServerProcess p;
  p.Start(env, std::nullopt, args);
  Outcome run;
  run.status = p.WaitExit(limit);
  run.out = p.Output();
  run.err = p.LogLines();
  return run;
}

// Turns the lines back into one text for failure messages.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(CommandLineTest, VersionPrintsTheBuildWithoutSettingsOrDatabase) {
  // Stands where the database would be and records whether anyone connected. The second run's
  // DB_PORT points to it, so an attempt to reach the database would be noticed even though the run
  // succeeds.
  SilentListener db;
  Env env = TestDb::Get().ServiceEnv(std::to_string(FreePort()));
  env["DB_PORT"] = std::to_string(db.port());
  // The first run has no settings at all, which shows that none is required; the second has a full
  // set, which shows that they are not acted upon.
  for (const Env& e : {Env{}, env}) {
    SCOPED_TRACE(e.empty() ? "no settings" : "settings of a database");
    const Outcome run = RunWith(e, {"--version"});
    EXPECT_EQ(run.status, 0);
    static const std::regex version("tarvelin " TARVELIN_VERSION
                                    " \\(commit ([0-9a-f]{7,40}|unknown)\\)\n");
    // regex_match must cover the whole output, so an extra line before or after the version fails
    // too. The commit is 7 to 40 hex digits, or the word "unknown".
    EXPECT_TRUE(std::regex_match(run.out, version)) << run.out;
    EXPECT_EQ(run.err, std::vector<std::string>{});
  }
  EXPECT_FALSE(db.Touched()) << "--version connected to the database";
}

TEST(CommandLineTest, HelpListsEveryFlagAndSetting) {
  const Outcome run = RunWith({}, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, std::vector<std::string>{});
  EXPECT_EQ(run.out.rfind("usage: tarvelin [--version | --help | --check]\n", 0), 0u) << run.out;
  // The newline in front and the space behind make sure that the flag opens a line of its own; the
  // usage line alone, which names all three, does not satisfy this.
  for (const char* flag : {"\n  --version ", "\n  --help ", "\n  --check "}) {
    EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
  }
  for (const settings::SettingInfo& s : settings::AllSettings()) {
    // "  NAME   default   meaning" on a line of its own.
    const std::regex line("\n  " + std::string(s.name) + " +" +
                          std::regex_replace(std::string(s.ShownDefault()),
                                             std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          " +[^ \n][^\n]*\n");
    EXPECT_TRUE(std::regex_search(run.out, line)) << s.name << " is not in:\n" << run.out;
  }
}

// A wrong command line starts nothing: usage on standard error, status 2,
// and the service's port never bound.
TEST(CommandLineTest, WrongArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The number of arguments is judged before their names: --help and --check are each valid alone
  // but refused together, and the unknown "x" is reported as one of three arguments. An empty
  // argument still counts as one and is unknown.
  const Case cases[] = {
      {{"--nope"}, "tarvelin: unknown argument \"--nope\""},
      {{"-h"}, "tarvelin: unknown argument \"-h\""},
      {{""}, "tarvelin: unknown argument \"\""},
      {{"--check=1"}, "tarvelin: unknown argument \"--check=1\""},
      {{"--help", "--check"}, "tarvelin: 2 arguments given, one at most"},
      {{"--version", "--version", "x"}, "tarvelin: 3 arguments given, one at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const int port = FreePort();
    ServerProcess p;
    p.Start(TestDb::Get().ServiceEnv(std::to_string(port)), std::nullopt, c.args);
    EXPECT_EQ(p.WaitExit(5s), 2);
    EXPECT_EQ(p.Output(), "");
    // Compares the whole list, so the message and the usage line must be the only two lines, in
    // this order.
    EXPECT_EQ(p.LogLines(), (std::vector<std::string>{
                                c.first_line, "usage: tarvelin [--version | --help | --check]"}));
    EXPECT_TRUE(RefusesConnections(port, 0ms));
  }
}

TEST(CommandLineTest, CheckPassesOnTheTestDatabase) {
  const TestDb& db = TestDb::Get();
  const int port = FreePort();
  const Outcome run = RunWith(db.ServiceEnv(std::to_string(port)), {"--check"});
  EXPECT_EQ(run.status, 0) << Joined(run.err);
  EXPECT_EQ(run.err, std::vector<std::string>{});
  // Compared in full: each step that passed prints its line, in the order settings, connection,
  // table, and the last line appears when all of them have passed.
  EXPECT_EQ(run.out,
            "settings: ok\n"
            "database: " +
                db.name + " on " + db.host + ":" + db.port + " as " + db.user +
                ": answered a ping\n"
                "table: service_cases can be read\n"
                "check passed\n");
  EXPECT_TRUE(RefusesConnections(port, 0ms));
}

struct CheckCase {
  const char* name;
  // Laid over the settings of the test database; an entry here replaces the one of the same name.
  Env changes;
  std::vector<std::string> arrange;  // statements on the odd database first
  std::string failure;               // the line on standard error, or its start
  // Set for messages that come from the database server and whose end depends on it, such as the
  // client host after "'@'". Those are compared up to the end of `failure`.
  bool prefix_only;
  std::string out;  // standard output: what passed before
};

// Each fault ends the check with status 1 and one line naming it; what
// passed before it is on standard output.
TEST(CommandLineTest, CheckFailsNamingTheFault) {
  const TestDb& db = TestDb::Get();
  const std::string odd = db.odd_name;
  // What standard output holds when the fault comes after the ping, as in the two cases about the
  // table. Faults in the connection leave just "settings: ok", and faults in the settings leave
  // nothing.
  const std::string reached = "settings: ok\ndatabase: " + odd + " on " + db.host + ":" + db.port +
                              " as " + db.user + ": answered a ping\n";
  const std::string unused_port = std::to_string(FreePort());
  // The cases follow the order of the check's steps, so `out` grows from empty to `reached`. For
  // the missing column, the table is copied from the real one and then loses partner_ref, so that
  // column is the one difference.
  const CheckCase cases[] = {
      {"bad limit",
       {{"HTTP_WRITE_TIMEOUT", "30"}},
       {},
       "tarvelin: check failed: load config failed: HTTP_WRITE_TIMEOUT: invalid duration \"30\" "
       "(a whole number with ms, s or m, e.g. 30s)",
       false,
       ""},
      {"no database name",
       {{"DB_NAME", ""}},
       {},
       "tarvelin: check failed: load config failed: DB_NAME is required",
       false,
       ""},
      {"wrong password",
       {{"DB_PASS", "not-the-password"}},
       {},
       "tarvelin: check failed: mysql connect failed: db.Ping: Error 1045 (28000): Access "
       "denied for user '" +
           db.user + "'@'",
       true,
       "settings: ok\n"},
      {"nobody listening",
       {{"DB_PORT", unused_port}},
       {},
       "tarvelin: check failed: mysql connect failed: db.Ping: connection refused by " + db.host +
           ":" + unused_port + " (DB_HOST, DB_PORT)",
       false,
       "settings: ok\n"},
      {"no table",
       {{"DB_NAME", odd}},
       {"DROP TABLE IF EXISTS service_cases"},
       "tarvelin: check failed: read service_cases: Error 1146 (42S02): Table '" + odd +
           ".service_cases' doesn't exist",
       false,
       reached},
      {"a report column missing",
       {{"DB_NAME", odd}},
       {"DROP TABLE IF EXISTS service_cases",
        "CREATE TABLE service_cases LIKE " + db.name + ".service_cases",
        "ALTER TABLE service_cases DROP COLUMN partner_ref"},
       "tarvelin: check failed: read service_cases: Error 1054 (42S22): Unknown column "
       "'partner_ref' in '",
       true,
       reached},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDb fixture(odd);
    // Must come before the run, which reads the table as these statements leave it. Each case that
    // uses the odd database starts with a DROP, so it does not depend on what the case before left
    // there.
    for (const std::string& sql : c.arrange) fixture.Exec(sql);
    Env env = db.ServiceEnv(std::to_string(FreePort()));
    for (const auto& [k, v] : c.changes) env[k] = v;
    const Outcome run = RunWith(env, {"--check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    // One line in all, whatever the step that failed. Asserted because the checks below read
    // err[0].
    ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
    if (c.prefix_only) {
      EXPECT_EQ(run.err[0].rfind(c.failure, 0), 0u) << run.err[0];
    } else {
      EXPECT_EQ(run.err[0], c.failure);
    }
    EXPECT_EQ(run.err[0].find(db.pass), std::string::npos);
  }
  FixtureDb(odd).Exec("DROP TABLE IF EXISTS service_cases");
}

// A table that another session holds locked is busy, not unreadable: the
// check proves it readable without waiting for the lock, as /ready does.
TEST(CommandLineTest, CheckPassesWhileAnotherSessionLocksTheTable) {
  const TestDb& db = TestDb::Get();
  // The lock belongs to this session and ends with it, so `holder` must stay connected until the
  // check has run.
  FixtureDb holder(db.odd_name);
  holder.Exec("DROP TABLE IF EXISTS service_cases");
  holder.Exec("CREATE TABLE service_cases LIKE " + db.name + ".service_cases");
  // A WRITE lock makes reads from other sessions wait. A check that read rows in the ordinary way
  // would hang here until the lock is released.
  holder.Exec("LOCK TABLES service_cases WRITE");
  Env env = db.ServiceEnv(std::to_string(FreePort()));
  env["DB_NAME"] = db.odd_name;
  const Outcome run = RunWith(env, {"--check"});
  // Unlocked and dropped before the results are judged, so the odd database is left without the
  // table whether or not the check passed.
  holder.Exec("UNLOCK TABLES");
  holder.Exec("DROP TABLE IF EXISTS service_cases");
  EXPECT_EQ(run.status, 0) << Joined(run.err);
  EXPECT_TRUE(run.err.empty()) << Joined(run.err);
  EXPECT_NE(run.out.find("check passed\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarvelin::testing
