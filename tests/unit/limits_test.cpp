/*
 * Checks how settings are read from environment variables: the duration parser by itself, then
 * LoadLimits with nothing set, with one variable at a time and with several together, and
 * LoadLogFormat on its own. The environment belongs to the whole process, so the fixture clears
 * the variables around each test, and each case has to clear, set and load in that order. One
 * table covers the single settings: each entry knows how to show its field as text and how its
 * refusal is worded, so accepted and refused values share one loop.
 */
#include "settings/limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>

namespace tarvelin {
namespace {

using std::chrono::milliseconds;

TEST(DurationSettingTest, ReadsWholeNumbersWithAUnit) {
  struct Case {
    const char* text;
    // nullopt means the text is refused.
    std::optional<milliseconds> want;
  };
  // A value is digits followed at once by ms, s or m in lower case, with no sign, fraction, blank
  // or missing unit. Zero is refused, and the top is 1440m, which is 1440 * 60000 = 86400000 ms.
  // The twenty-digit row is too large for 64 bits and must be refused, not wrapped.
  const Case cases[] = {
      {"500ms", milliseconds(500)},
      {"30s", milliseconds(30000)},
      {"2m", milliseconds(120000)},
      {"1ms", milliseconds(1)},
      {"1440m", milliseconds(86400000)},  // a day, the most
      {"1441m", std::nullopt},
      {"0s", std::nullopt},
      {"30", std::nullopt},
      {"s", std::nullopt},
      {"1.5s", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1h", std::nullopt},
      {"1 s", std::nullopt},
      {"30S", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::ParseDurationSetting(c.text), c.want) << c.text;
  }
}

class LimitsTest : public testing::Test {
 protected:
  // A variable that a test here sets or expects at its default must be in this list. One left out
  // could come in from the shell that runs the tests, or stay set from one case to the next.
  static constexpr const char* kNames[] = {
      "HTTP_READ_HEADER_TIMEOUT", "HTTP_READ_TIMEOUT",  "HTTP_WRITE_TIMEOUT", "HTTP_IDLE_TIMEOUT",
      "HTTP_MAX_CONNECTIONS",     "DB_CONNECT_TIMEOUT", "DB_MAX_WAITERS",     "DB_LITERAL_SQL",
      "SHUTDOWN_TIMEOUT",         "ADMIN_ADDR",         "APP_EVENT_LOOPS",
      "DB_SCHEMA_CHECK_INTERVAL", "HTTP_MEMORY_BUDGET_MIB", "LOG_FORMAT", "APP_HOST", "DB_MAX_REPLICA_LAG"};
  void SetUp() override {
    for (const char* n : kNames) ::unsetenv(n);
  }
  // Clears again at the end, so tests that run later in the same process do not see these values.
  void TearDown() override { SetUp(); }
};

TEST_F(LimitsTest, DefaultsWhenNothingIsSet) {
  Result<settings::Limits> l = settings::LoadLimits();
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l.value().read_header, milliseconds(10000));
  EXPECT_EQ(l.value().read_request, milliseconds(15000));
  EXPECT_EQ(l.value().write_response, milliseconds(30000));
  EXPECT_EQ(l.value().idle, milliseconds(60000));
  EXPECT_EQ(l.value().max_connections, 16384u);
  EXPECT_EQ(l.value().db_connect_timeout, milliseconds(10000));
  EXPECT_EQ(l.value().db_max_waiters, 1000u);
  EXPECT_EQ(l.value().shutdown_grace, milliseconds(10000));
  EXPECT_EQ(l.value().db_schema_check_interval, milliseconds(60000));
  // The default budget is checked as a range, 64 to 256, and not as one figure.
  EXPECT_GE(l.value().memory_budget_mib, 64u);
  EXPECT_LE(l.value().memory_budget_mib, 256u);
  EXPECT_EQ(l.value().admin_addr, "");  // no admin listener
  EXPECT_EQ(l.value().app_host, "");  // every interface
  EXPECT_EQ(l.value().log_format, log::Format::kText);
  EXPECT_EQ(l.value().db_max_replica_lag, std::nullopt);  // replication not looked at
  // Half the cores, rounded down, but one loop below four cores: 8 cores give 4, 7 give 3, 3 give
  // 1. hardware_concurrency may return 0 when the count is not known, which also gives 1.
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(l.value().event_loops, cores < 4 ? 1u : cores / 2);
}

// A setting as LoadLimits reads it: the field it sets, as text, and how a
// refusal of its value describes what it takes.
struct Setting {
  const char* variable;
  // Returns text so that numbers, switches, durations and addresses can share one table. A plain
  // function pointer is enough, as the lambdas below capture nothing.
  std::string (*field)(const settings::Limits&);
  const char* kind;  // "invalid <kind> \"<value>\""
  // The words in parentheses at the end of the refusal. They must match the message exactly, so a
  // change of wording or range in the loader has to be made here too.
  const char* takes;
};

// Shows a duration in milliseconds whatever unit it was set in, so "5m" compares as "300000ms".
std::string Millis(milliseconds d) { return std::to_string(d.count()) + "ms"; }

const Setting kEventLoops = {"APP_EVENT_LOOPS",
                             [](const settings::Limits& l) { return std::to_string(l.event_loops); }, "count",
                             "a whole number from 1 to 256"};
const Setting kLiteralSql = {
    "DB_LITERAL_SQL", [](const settings::Limits& l) { return std::string(l.literal_sql ? "true" : "false"); },
    "switch", "true or false"};
const Setting kAdminAddr = {"ADMIN_ADDR", [](const settings::Limits& l) { return l.admin_addr; }, "address",
                            "host:port, e.g. 127.0.0.1:9095"};
const Setting kAppHost = {"APP_HOST", [](const settings::Limits& l) { return l.app_host; },
                          "IP address",
                          "an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1, not a host name"};
const Setting kWriteTimeout = {"HTTP_WRITE_TIMEOUT",
                               [](const settings::Limits& l) { return Millis(l.write_response); }, "duration",
                               "a whole number with ms, s or m, e.g. 30s"};
const Setting kShutdownTimeout = {"SHUTDOWN_TIMEOUT",
                                  [](const settings::Limits& l) { return Millis(l.shutdown_grace); },
                                  "duration", "a whole number with ms, s or m, e.g. 30s"};
const Setting kSchemaCheck = {"DB_SCHEMA_CHECK_INTERVAL",
                              [](const settings::Limits& l) { return Millis(l.db_schema_check_interval); },
                              "duration", "a whole number with ms, s or m, e.g. 30s"};
const Setting kLogFormat = {
    "LOG_FORMAT",
    [](const settings::Limits& l) {
      return std::string(l.log_format == log::Format::kJson ? "json" : "text");
    },
    "format", "text or json"};
// The field is optional, and "unset" keeps the absent state apart from any duration. Zero is no
// way to turn it off: the table expects "0s" to be refused and an empty value to leave it unset.
const Setting kMaxReplicaLag = {
    "DB_MAX_REPLICA_LAG",
    [](const settings::Limits& l) {
      return l.db_max_replica_lag ? Millis(*l.db_max_replica_lag) : std::string("unset");
    },
    "duration", "a whole number with ms, s or m, e.g. 30s"};
const Setting kMaxWaiters = {"DB_MAX_WAITERS",
                             [](const settings::Limits& l) { return std::to_string(l.db_max_waiters); },
                             "count", "a whole number from 1 to 1000000"};

struct SettingCase {
  // A reference to one of the constants above, which live as long as the program and so outlast
  // the table.
  const Setting& setting;
  const char* text;
  std::optional<std::string> want;  // the field, as text; nullopt: refused
};

TEST_F(LimitsTest, EachSettingReplacesItsDefaultOrIsRefusedByName) {
  // Blanks around a value are dropped, as in " 3 ", but blanks inside it are refused. Words are
  // matched in lower case, so "TRUE" and "JSON" fail. The admin address is stricter than ParsePort
  // about its port: 0 and the leading zero of "09095" are refused, and a host must be given. The
  // application host takes a bare address without a port, with brackets allowed around IPv6 but
  // not around IPv4.
  const SettingCase cases[] = {
      {kEventLoops, "1", "1"},
      {kEventLoops, " 3 ", "3"},
      {kEventLoops, "256", "256"},
      {kEventLoops, "0", std::nullopt},
      {kEventLoops, "257", std::nullopt},
      {kEventLoops, "2x", std::nullopt},
      {kEventLoops, "-1", std::nullopt},
      {kLiteralSql, "true", "true"},
      {kLiteralSql, " false ", "false"},
      {kLiteralSql, "", "false"},
      {kLiteralSql, "TRUE", std::nullopt},
      {kLiteralSql, "1", std::nullopt},
      {kLiteralSql, "yes", std::nullopt},
      {kAdminAddr, "127.0.0.1:9095", "127.0.0.1:9095"},
      {kAdminAddr, "localhost:1", "localhost:1"},
      {kAdminAddr, "[::1]:65535", "[::1]:65535"},
      {kAdminAddr, "0.0.0.0:9095", "0.0.0.0:9095"},
      {kAdminAddr, "", ""},  // no admin listener
      {kAdminAddr, ":9095", std::nullopt},
      {kAdminAddr, "127.0.0.1", std::nullopt},
      {kAdminAddr, "127.0.0.1:", std::nullopt},
      {kAdminAddr, "127.0.0.1:0", std::nullopt},
      {kAdminAddr, "127.0.0.1:65536", std::nullopt},
      {kAdminAddr, "127.0.0.1:09095", std::nullopt},
      {kAdminAddr, "::1:9095", std::nullopt},
      {kAdminAddr, "host:95x", std::nullopt},
      {kAdminAddr, "host:+95", std::nullopt},
      {kAdminAddr, "host: 95", std::nullopt},
      {kAdminAddr, "[::1]", std::nullopt},
      // Kept without brackets, as the listener takes it.
      {kAppHost, "127.0.0.1", "127.0.0.1"},
      {kAppHost, " 127.0.0.1 ", "127.0.0.1"},
      {kAppHost, "0.0.0.0", "0.0.0.0"},
      {kAppHost, "192.0.2.1", "192.0.2.1"},  // bound, or refused, at listen time
      {kAppHost, "::1", "::1"},
      {kAppHost, "[::1]", "::1"},
      {kAppHost, "::", "::"},
      {kAppHost, "[2001:db8::1]", "2001:db8::1"},
      {kAppHost, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {kAppHost, "", ""},  // every interface
      {kAppHost, "localhost", std::nullopt},
      {kAppHost, "example.com", std::nullopt},
      {kAppHost, "*", std::nullopt},
      {kAppHost, "127.0.0.1:8095", std::nullopt},
      {kAppHost, "[::1]:8095", std::nullopt},
      {kAppHost, "[127.0.0.1]", std::nullopt},
      {kAppHost, "[::1", std::nullopt},
      {kAppHost, "::1]", std::nullopt},
      {kAppHost, "[[::1]]", std::nullopt},
      {kAppHost, "[]", std::nullopt},
      {kAppHost, "127.1", std::nullopt},
      {kAppHost, "127.0.0.256", std::nullopt},
      {kAppHost, "127.000.0.1", std::nullopt},
      {kAppHost, "127.0.0.1.", std::nullopt},
      {kAppHost, "fe80::1%lo", std::nullopt},  // no zone
      {kAppHost, "1::2::3", std::nullopt},
      {kAppHost, "127.0.0.1 ::1", std::nullopt},
      {kWriteTimeout, " 2s ", "2000ms"},
      {kShutdownTimeout, "250ms", "250ms"},
      {kSchemaCheck, "5m", "300000ms"},
      {kSchemaCheck, "0s", std::nullopt},
      {kMaxReplicaLag, "5s", "5000ms"},
      {kMaxReplicaLag, " 1500ms ", "1500ms"},
      {kMaxReplicaLag, "", "unset"},
      {kMaxReplicaLag, "0s", std::nullopt},
      {kMaxReplicaLag, "5", std::nullopt},
      {kMaxReplicaLag, "-5s", std::nullopt},
      {kMaxWaiters, "7", "7"},
      {kMaxWaiters, "-7", std::nullopt},
      {kLogFormat, "json", "json"},
      {kLogFormat, " text ", "text"},
      {kLogFormat, "", "text"},
      {kLogFormat, "JSON", std::nullopt},
      {kLogFormat, "logfmt", std::nullopt},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(std::string(c.setting.variable) + "=\"" + c.text + "\"");
    // The fixture clears the variables once per test, not once per row. Without this call a
    // refused value from one row would still be set when the next row tries another variable, and
    // that load would fail for the wrong reason.
    SetUp();
    ::setenv(c.setting.variable, c.text, 1);
    const Result<settings::Limits> l = settings::LoadLimits();
    if (c.want) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      // Compares the parsed field, not the raw text: "[::1]" for APP_HOST must come back as "::1".
      EXPECT_EQ(c.setting.field(l.value()), *c.want);
    } else {
      ASSERT_FALSE(l.ok());
      // The whole message is compared, so the variable, the value and the accepted form must all
      // be named. APP_EVENT_LOOPS set to 0 gives: APP_EVENT_LOOPS: invalid count "0" (a whole
      // number from 1 to 256).
      EXPECT_EQ(l.error().text(), std::string(c.setting.variable) + ": invalid " + c.setting.kind +
                                      " \"" + c.text + "\" (" + c.setting.takes + ")");
    }
  }
}

// A start-up that failed reads the log's format alone, as the limits do.
TEST_F(LimitsTest, LogFormatAloneReadsAsTheLimitsDo) {
  EXPECT_EQ(settings::LoadLogFormat().value(), log::Format::kText);
  ::setenv("LOG_FORMAT", "json", 1);
  // The variable changed after the first call, so this also shows that each call reads the
  // environment afresh and does not keep an earlier answer.
  EXPECT_EQ(settings::LoadLogFormat().value(), log::Format::kJson);
  ::setenv("LOG_FORMAT", "xml", 1);
  // An unknown format is an error and does not fall back to text.
  ASSERT_FALSE(settings::LoadLogFormat().ok());
  EXPECT_EQ(settings::LoadLogFormat().error().text(),
            "LOG_FORMAT: invalid format \"xml\" (text or json)");
}

// Each setting is read whatever the others hold.
TEST_F(LimitsTest, SettingsApplyTogether) {
  ::setenv("HTTP_WRITE_TIMEOUT", " 2s ", 1);
  ::setenv("DB_MAX_WAITERS", "7", 1);
  ::setenv("DB_SCHEMA_CHECK_INTERVAL", "5m", 1);
  Result<settings::Limits> l = settings::LoadLimits();
  ASSERT_TRUE(l.ok()) << l.error().text();
  // The three values differ from the defaults of 30000 ms, 1000 and 60000 ms, so a setting that
  // was skipped would show.
  EXPECT_EQ(l.value().write_response, milliseconds(2000));
  EXPECT_EQ(l.value().db_max_waiters, 7u);
  EXPECT_EQ(l.value().db_schema_check_interval, milliseconds(300000));
}

}  // namespace
}  // namespace tarvelin
