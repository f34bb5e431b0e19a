#include "slow_cases.h"

#include <gtest/gtest.h>

namespace tarvelin::testing {

namespace {
using namespace std::chrono_literals;
constexpr const char* kLock = "'tarvelin_slow_cases'";
}  // namespace

SlowCases::SlowCases() {
  FixtureDb db(TestDb::Get().slow_name);
  db.Exec("DROP VIEW IF EXISTS service_cases");
  db.Exec("DROP TABLE IF EXISTS base_cases");
  db.Exec(
      "CREATE TABLE base_cases (case_id BIGINT PRIMARY KEY, case_no VARCHAR(32), "
      "reported_at DATETIME, status VARCHAR(32), case_service_code VARCHAR(32), "
      "customer_name VARCHAR(64), customer_phone VARCHAR(32), vehicle_label VARCHAR(64), "
      "partner_ref VARCHAR(64), partner_company_id BIGINT, KEY (partner_company_id))");
  db.Exec(
      "INSERT INTO base_cases SELECT seq, CONCAT('C', seq), '2024-01-01 00:00:00', "
      "'pending', 'TOW', 'n', 'p', 'v', 'r', 1 FROM seq_1_to_200");
  db.Exec(std::string("CREATE VIEW service_cases AS SELECT * FROM base_cases ") +
          "WHERE GET_LOCK(" + kLock + ", 5) IS NOT NULL");
  lock_holder_ = std::make_unique<FixtureDb>(TestDb::Get().slow_name);
  EXPECT_EQ(lock_holder_->Column(std::string("SELECT GET_LOCK(") + kLock + ", 0)"),
            std::vector<std::string>{"1"});
}

std::map<std::string, std::string> SlowCases::Env(int port) {
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  env["DB_NAME"] = TestDb::Get().slow_name;
  return env;
}

std::vector<std::string> SlowCases::RunningStatements() {
  FixtureDb db(TestDb::Get().slow_name);
  return db.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" +
                   TestDb::Get().user +
                   "' AND COMMAND IN ('Query', 'Execute') AND INFO LIKE '%service_cases%'");
}

std::string SlowCases::ServiceThreads() {
  FixtureDb db(TestDb::Get().slow_name);
  std::string out;
  for (const std::string& row :
       db.Column("SELECT CONCAT_WS(' | ', ID, COMMAND, TIME_MS, STATE, INFO) "
                 "FROM information_schema.PROCESSLIST WHERE USER = '" +
                 TestDb::Get().user + "' ORDER BY ID")) {
    out += row + "\n";
  }
  return out;
}

bool SlowCases::StatementsGoneWithin(std::chrono::milliseconds limit) {
  return WaitUntil(limit, [] { return RunningStatements().empty(); });
}

void SlowCases::WaitForStatements(size_t n) {
  ASSERT_TRUE(WaitUntil(5s, [n] { return RunningStatements().size() >= n; })) << ServiceThreads();
}

void SlowCases::InterruptStatements() {
  FixtureDb db(TestDb::Get().slow_name);
  for (const std::string& id : RunningStatements()) db.Exec("KILL QUERY " + id);
}

void SlowCases::KillLeftovers() {
  FixtureDb db(TestDb::Get().slow_name);
  for (const std::string& id : RunningStatements()) db.Exec("KILL " + id);
  EXPECT_TRUE(StatementsGoneWithin(5000ms)) << ServiceThreads();
}

void SlowCases::Release(const std::function<void()>& done) {
  ASSERT_EQ(lock_holder_->Column(std::string("SELECT RELEASE_LOCK(") + kLock + ")"),
            std::vector<std::string>{"1"});
  done();
  ASSERT_EQ(lock_holder_->Column(std::string("SELECT GET_LOCK(") + kLock + ", 5)"),
            std::vector<std::string>{"1"});
}

}  // namespace tarvelin::testing
