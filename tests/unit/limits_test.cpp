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
    std::optional<milliseconds> want;
  };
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
    EXPECT_EQ(ParseDurationSetting(c.text), c.want) << c.text;
  }
}

class LimitsTest : public testing::Test {
 protected:
  static constexpr const char* kNames[] = {
      "HTTP_READ_HEADER_TIMEOUT", "HTTP_READ_TIMEOUT",  "HTTP_WRITE_TIMEOUT", "HTTP_IDLE_TIMEOUT",
      "HTTP_MAX_CONNECTIONS",     "DB_CONNECT_TIMEOUT", "DB_MAX_WAITERS",     "DB_LITERAL_SQL",
      "SHUTDOWN_TIMEOUT",         "ADMIN_ADDR",         "APP_EVENT_LOOPS",
      "DB_SCHEMA_CHECK_INTERVAL", "HTTP_MEMORY_BUDGET_MIB"};
  void SetUp() override {
    for (const char* n : kNames) ::unsetenv(n);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(LimitsTest, DefaultsWhenNothingIsSet) {
  Result<Limits> l = LoadLimits();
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
  EXPECT_GE(l.value().memory_budget_mib, 64u);
  EXPECT_LE(l.value().memory_budget_mib, 256u);
  EXPECT_EQ(l.value().admin_addr, "");  // no admin listener
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(l.value().event_loops, cores < 4 ? 1u : cores / 2);
}

TEST_F(LimitsTest, EventLoopsAreOneTo256) {
  const struct {
    const char* text;
    size_t want;  // 0: refused
  } cases[] = {{"1", 1}, {" 3 ", 3}, {"256", 256}, {"0", 0}, {"257", 0}, {"2x", 0}, {"-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("APP_EVENT_LOOPS", c.text, 1);
    Result<Limits> l = LoadLimits();
    if (c.want != 0) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(l.value().event_loops, c.want);
    } else {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().text(), "APP_EVENT_LOOPS: invalid count \"" + std::string(c.text) +
                                      "\" (a whole number from 1 to 256)");
    }
  }
}

TEST_F(LimitsTest, SettingsReplaceDefaultsAndBadOnesAreNamed) {
  ::setenv("HTTP_WRITE_TIMEOUT", " 2s ", 1);
  ::setenv("DB_MAX_WAITERS", "7", 1);
  ::setenv("DB_SCHEMA_CHECK_INTERVAL", "5m", 1);
  Result<Limits> l = LoadLimits();
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l.value().write_response, milliseconds(2000));
  EXPECT_EQ(l.value().db_max_waiters, 7u);
  EXPECT_EQ(l.value().db_schema_check_interval, milliseconds(300000));

  ::setenv("DB_SCHEMA_CHECK_INTERVAL", "0s", 1);
  l = LoadLimits();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(),
            "DB_SCHEMA_CHECK_INTERVAL: invalid duration \"0s\" (a whole number with ms, s or m, "
            "e.g. 30s)");
  ::unsetenv("DB_SCHEMA_CHECK_INTERVAL");

  ::setenv("DB_MAX_WAITERS", "-7", 1);
  l = LoadLimits();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(),
            "DB_MAX_WAITERS: invalid count \"-7\" (a whole number from 1 to 1000000)");
}

TEST_F(LimitsTest, LiteralSqlSwitchTakesOnlyTrueOrFalse) {
  const struct {
    const char* text;
    std::optional<bool> want;  // nullopt: refused
  } cases[] = {
      {"true", true}, {" false ", false}, {"", false},
      {"TRUE", std::nullopt}, {"1", std::nullopt}, {"yes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("DB_LITERAL_SQL", c.text, 1);
    Result<Limits> l = LoadLimits();
    if (c.want) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(l.value().literal_sql, *c.want);
    } else {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().text(), "DB_LITERAL_SQL: invalid switch \"" + std::string(c.text) +
                                      "\" (true or false)");
    }
  }
}

TEST_F(LimitsTest, AdminAddressIsHostAndPort) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"127.0.0.1:9095", true}, {"localhost:1", true}, {"[::1]:65535", true},
      {"0.0.0.0:9095", true},   {":9095", false},      {"127.0.0.1", false},
      {"127.0.0.1:", false},    {"127.0.0.1:0", false}, {"127.0.0.1:65536", false},
      {"127.0.0.1:09095", false}, {"::1:9095", false}, {"host:95x", false},
      {"host:+95", false},        {"host: 95", false}, {"[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("ADMIN_ADDR", c.text, 1);
    Result<Limits> l = LoadLimits();
    if (c.valid) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(l.value().admin_addr, c.text);
    } else {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().text(), "ADMIN_ADDR: invalid address \"" + std::string(c.text) +
                                      "\" (host:port, e.g. 127.0.0.1:9095)");
    }
  }
  ::setenv("ADMIN_ADDR", "", 1);
  ::setenv("SHUTDOWN_TIMEOUT", "250ms", 1);
  Result<Limits> l = LoadLimits();
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l.value().shutdown_grace, milliseconds(250));
}

}  // namespace
}  // namespace tarvelin
