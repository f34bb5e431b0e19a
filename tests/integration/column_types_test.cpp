// Values the schema rules out but a database can still hold: an id beyond
// the signed 64-bit range, and numbers in the text columns.

#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace tarvelin::testing {
namespace {

class ColumnTypesTest : public SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    FixtureDb db(TestDb::Get().odd_name);
    db.Exec("DROP TABLE IF EXISTS service_cases");
    db.Exec(
        "CREATE TABLE service_cases (case_id BIGINT UNSIGNED PRIMARY KEY, "
        "case_no VARCHAR(32), reported_at DATETIME, status VARCHAR(32), "
        "case_service_code VARCHAR(32), customer_name DOUBLE, customer_phone VARCHAR(32), "
        "vehicle_label FLOAT, partner_ref DECIMAL(65,30), partner_company_id BIGINT)");
    db.Exec(
        "INSERT INTO service_cases VALUES "
        "(9223372036854775808, 'C1', '2024-01-01 00:00:00', 'pending', 'TOW', 1, 'p', 1, 1, 1), "
        "(9223372036854775807, 'C2', '2024-01-01 00:00:00', 'pending', 'TOW', 1, 'p', 1, 1, 2), "
        "(5, 'C3', '2024-01-01 00:00:00', 'pending', 'TOW', -1.2345678901234567e-300, 'p', "
        "-3.40282e38, -12345678901234567890123456789012345.123456789012345678901234567890, 3)");
    StartServer({{"DB_NAME", TestDb::Get().odd_name}});
  }
};

TEST_F(ColumnTypesTest, IdBeyondTheSignedRangeIsAScanError) {
  HttpResponse r = Get(port_, "/api/reports/cases/list?partner_company_id=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("\"error\":\"scan case row: sql: Scan error on column index 0, "
                        "name \\\"case_id\\\": converting driver.Value type []uint8 "
                        "(\\\"9223372036854775808\\\") to a int64: value out of range\""),
            std::string::npos)
      << r.body;
  // Counting does not read the id.
  EXPECT_EQ(Get(port_, "/api/reports/cases/summary?partner_company_id=1").status, 200);
}

TEST_F(ColumnTypesTest, LargestSignedIdIsRead) {
  HttpResponse r = Get(port_, "/api/reports/cases/list?partner_company_id=2");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"case_id\":9223372036854775807,"), std::string::npos) << r.body;
}

TEST_F(ColumnTypesTest, NumbersInTextColumnsComeBackWhole) {
  HttpResponse r = Get(port_, "/api/reports/cases/list?partner_company_id=3");
  ASSERT_EQ(r.status, 200) << r.body;
  // Each number's text is what the client library makes of its value:
  // compared with the same columns read through a plain statement, nothing
  // may be cut short.
  static const std::regex fields(
      R"re("customer_name":"([^"]*)","customer_phone":"p","vehicle_label":"([^"]*)","partner_ref":"([^"]*)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, fields)) << r.body;
  EXPECT_EQ(m[3], "-12345678901234567890123456789012345.123456789012345678901234567890");
  FixtureDb db(TestDb::Get().odd_name);
  const std::string name =
      db.Column("SELECT customer_name FROM service_cases WHERE case_id = 5").at(0);
  EXPECT_GE(m[1].length(), std::string("-1.2345678901234567e-300").size() - 1) << m[1];
  EXPECT_EQ(std::stod(m[1]), std::stod(name)) << m[1] << " vs " << name;
  EXPECT_EQ(std::stof(m[2]), -3.40282e38f) << m[2];
}

}  // namespace
}  // namespace tarvelin::testing
