// The table changing under a running service: indexes renamed, IGNORED,
// dropped and re-added, reported_at given fractional seconds and back. The
// service with the index-friendly forms must answer every request exactly as
// one that sends the statements as first written, in the same request for a
// moved index and once it has asked again for a changed type.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {
namespace {

constexpr const char* kPartnerIndex = "idx_service_cases_partner_reported";

// Lists and summaries that meet every statement form: the count inside the
// page and apart from it, ids picked first, date ranges, filters.
const char* const kTargets[] = {
    "/api/reports/cases/list?partner_company_id=1&limit=20",
    "/api/reports/cases/list?partner_company_id=1&limit=20&page=8",
    "/api/reports/cases/list?partner_company_id=1&limit=50&date_from=2024-02-29"
    "&date_to=2024-03-31",
    "/api/reports/cases/list?partner_company_id=1&status=completed&limit=5&page=3",
    "/api/reports/cases/list?partner_company_id=1&case_service_code=TOW&limit=200",
    "/api/reports/cases/list?partner_company_id=1&keyword=C-1&limit=7",
    "/api/reports/cases/list?partner_company_id=2&limit=20",
    "/api/reports/cases/summary?partner_company_id=1",
    "/api/reports/cases/summary?partner_company_id=1&date_to=2024-03-15",
};

class SchemaChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDb db(TestDb::Get().odd_name);
    db.Exec("DROP TABLE IF EXISTS service_cases");
    db.Exec(
        "CREATE TABLE service_cases ("
        "case_id BIGINT NOT NULL AUTO_INCREMENT, case_no VARCHAR(32) NOT NULL DEFAULT '', "
        "reported_at DATETIME NOT NULL, status VARCHAR(32) NOT NULL DEFAULT '', "
        "case_service_code VARCHAR(32) NOT NULL DEFAULT '', "
        "customer_name VARCHAR(255) NOT NULL DEFAULT '', customer_phone VARCHAR(32) NULL, "
        "vehicle_label VARCHAR(64) NOT NULL DEFAULT '', "
        "partner_ref VARCHAR(64) NOT NULL DEFAULT '', partner_company_id BIGINT NOT NULL, "
        "PRIMARY KEY (case_id), "
        "KEY idx_service_cases_partner_reported (partner_company_id, reported_at, case_id), "
        "KEY idx_service_cases_partner_status (partner_company_id, status), "
        "KEY idx_service_cases_partner_service (partner_company_id, case_service_code))");
    // Three cases a second, so that many report times are equal.
    std::string insert =
        "INSERT INTO service_cases (case_no, reported_at, status, case_service_code, "
        "customer_phone, partner_company_id) VALUES ";
    for (int i = 0; i < 600; ++i) {
      if (i > 0) insert += ", ";
      insert += "('C-" + std::to_string(i) + "', '2024-02-" + std::to_string(20 + i / 60) +
                " 12:00:" + std::to_string(10 + i % 20) + "', '" +
                (i % 3 == 0 ? "completed" : "pending") + "', '" + (i % 4 == 0 ? "TOW" : "BATT") +
                "', '', " + std::to_string(1 + i % 2) + ")";
    }
    db.Exec(insert);
    db.Exec("ANALYZE TABLE service_cases");
    literal_ = Start({{"DB_LITERAL_SQL", "true"}}, literal_port_);
  }

  void TearDown() override {
    FixtureDb(TestDb::Get().odd_name).Exec("DROP TABLE IF EXISTS service_cases");
  }

  std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& changes,
                                       int& port) {
    port = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port));
    env["DB_NAME"] = TestDb::Get().odd_name;
    for (const auto& [k, v] : changes) env[k] = v;
    auto server = std::make_unique<ServerProcess>();
    server->StartServing(env, port);
    return server;
  }

  // Every target on `port`, answered 200 and byte for byte as the literal
  // service answers it.
  void ExpectLiteralAnswers(int port) {
    for (const char* target : kTargets) {
      SCOPED_TRACE(target);
      const HttpResponse got = Get(port, target);
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, Get(literal_port_, target).body);
    }
  }

  bool AnswersLiterally(int port) {
    for (const char* target : kTargets) {
      const HttpResponse got = Get(port, target);
      if (got.status != 200 || got.body != Get(literal_port_, target).body) return false;
    }
    return true;
  }

  static void Alter(const std::string& change) {
    FixtureDb(TestDb::Get().odd_name).Exec("ALTER TABLE service_cases " + change);
  }

  int literal_port_ = 0;
  std::unique_ptr<ServerProcess> literal_;
};

// Asked again only once a minute, the service meets each moved index in a
// request of its own, which must still be answered exactly.
TEST_F(SchemaChangeTest, MovedIndexesCostNoWrongAnswer) {
  int port = 0;
  auto indexed = Start({}, port);
  ExpectLiteralAnswers(port);

  const struct {
    const char* name;
    std::string change;
  } steps[] = {
      {"renamed", std::string("RENAME INDEX ") + kPartnerIndex + " TO idx_moved"},
      {"IGNORED", "ALTER INDEX idx_moved IGNORED"},
      {"used again", "ALTER INDEX idx_moved NOT IGNORED"},
      {"dropped", "DROP INDEX idx_service_cases_partner_status"},
      {"re-added", "ADD KEY idx_service_cases_partner_status (partner_company_id, status)"},
      {"all partner indexes dropped",
       "DROP INDEX idx_moved, DROP INDEX idx_service_cases_partner_status, "
       "DROP INDEX idx_service_cases_partner_service"},
      {"one back",
       std::string("ADD KEY ") + kPartnerIndex + " (partner_company_id, reported_at, case_id)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Alter(step.change);
    ExpectLiteralAnswers(port);
    // And once more, after the watch has heard of it.
    ExpectLiteralAnswers(port);
  }
}

TEST_F(SchemaChangeTest, IndexIgnoredBeforeStartIsNeverNamed) {
  Alter(std::string("ALTER INDEX ") + kPartnerIndex + " IGNORED");
  int port = 0;
  auto indexed = Start({}, port);
  ExpectLiteralAnswers(port);
}

// Fractional seconds order two cases of the same second by their fractions
// under ORDER BY the column, but by case_id under the literal statement: the
// service must leave the column's order as soon as it has asked again.
TEST_F(SchemaChangeTest, ChangedTimeTypeSwitchesTheForms) {
  int port = 0;
  auto indexed = Start({{"DB_SCHEMA_CHECK_INTERVAL", "200ms"}}, port);
  ExpectLiteralAnswers(port);

  Alter("MODIFY reported_at DATETIME(3) NOT NULL");
  // Within each second, the lower case_id gets the later fraction.
  FixtureDb(TestDb::Get().odd_name)
      .Exec(
          "UPDATE service_cases SET reported_at = "
          "reported_at + INTERVAL (1000 - case_id % 1000) * 1000 MICROSECOND");
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [&] { return AnswersLiterally(port); }));
  ExpectLiteralAnswers(port);

  Alter("MODIFY reported_at DATETIME NOT NULL");
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [&] { return AnswersLiterally(port); }));
  ExpectLiteralAnswers(port);
}

}  // namespace
}  // namespace tarvelin::testing
