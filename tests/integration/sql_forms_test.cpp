// The index-friendly statement forms against the literal ones on the real
// server: randomized rows with the awkward cases (equal report times, day
// and year boundaries, statuses in mixed letter case, a NULL phone, LIKE
// wildcards in the texts) and randomized filters must give the same answers
// byte for byte; the page statement must be served by the partner/report-time
// index and the count by a partner index; and the start-up probes must pick
// the indexed forms only for a plain DATETIME column, and find the indexes
// that lead with the partner.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/dsn.h"
#include "database/pool.h"
#include "harness.h"
#include "reports/case_dates.h"
#include "reports/case_report_repository.h"
#include "settings/config.h"
#include "shared/json_writer.h"
#include "shared/run_to_end.h"

namespace tarvelin::testing {
namespace {

namespace asio = boost::asio;

constexpr int64_t kPartners[] = {8101, 8102, 8103};

// The indexes of sql/schema.sql that lead with partner_company_id, by name.
const std::vector<std::string> kPartnerIndexes = {"idx_service_cases_partner_reported",
                                                  "idx_service_cases_partner_service",
                                                  "idx_service_cases_partner_status"};
const reports::TableShape kSchemaShape = {reports::SqlForm::kIndexed, kPartnerIndexes, true};
constexpr int64_t kEmptyPartner = 8199;
// A partner whose few cases were reported on days the calendar lacks.
constexpr int64_t kOddDaysPartner = 8104;

// Days the calendar has, and days it lacks that the server stores all the
// same: zero days and months (allowed by the default sql_mode) and invalid
// days (under ALLOW_INVALID_DATES), each beside the ends it falls between.
const char* const kDays[] = {"2023-12-31", "2024-01-01", "2024-02-28", "2024-02-29",
                             "2024-03-01", "2024-12-31", "2025-01-01", "2025-02-28",
                             "2025-03-01", "2024-03-00", "2025-00-15", "2024-02-30",
                             "2024-00-00", "2025-02-29", "2024-04-31", "0000-00-00"};
const char* const kTimes[] = {"00:00:00", "23:59:59", "12:00:00", "00:00:01", "23:59:58"};
const char* const kRowStatuses[] = {"completed", "Completed", "COMPLETED", "canceled",
                                    "CANCELED",  "pending",   "in_progress", "completed "};
const char* const kRowCodes[] = {"TOW", "tow", "BATT", "LOCK_1", "LOCK%1"};
const char* const kNames[] = {"Anna 50% off", "Bo_b", "Cara", "dave_%", "\xc3\x89va"};

// Filter values: real dates on both sides of each boundary, and dates of the
// right form that do not exist or lie outside the range form's years.
const char* const kFilterDates[] = {"",           "",           "",           "",
                                    "",           "",           "2023-12-31", "2024-01-01",
                                    "2024-02-28", "2024-02-29", "2024-03-01", "2024-12-31",
                                    "2025-01-01", "2025-02-28", "2025-02-30", "2024-02-30",
                                    "2023-02-29", "9999-12-31", "0999-01-01", "2024-13-01",
                                    "0000-00-00", "2024-03-00", "2025-00-15", "2024-04-30",
                                    "2024-12-30", "2025-03-31"};
const char* const kFilterStatuses[] = {"", "", "", "", "completed", "COMPLETED", "canceled",
                                       "pending", "Pending", "nothing"};
const char* const kFilterCodes[] = {"", "", "", "", "", "TOW", "batt", "LOCK_1", "LOCK%1"};
const char* const kKeywords[] = {"", "", "", "", "", "", "%", "_", "50%", "o_b", "Cara",
                                 "c-1", "v_", "r%1", "zzz", "\xc3\xa9"};
const int64_t kLimits[] = {1, 3, 10, 100};

template <size_t N>
const char* Pick(std::mt19937& rng, const char* const (&from)[N]) {
  return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

database::ConnectParams TestParams(const std::string& database) {
  const TestDb& db = TestDb::Get();
  settings::Config c;
  c.db_user = db.user;
  c.db_pass = db.pass;
  c.db_host = db.host;
  c.db_port = db.port;
  c.db_name = database;
  c.db_charset = "utf8mb4";
  c.db_parse_time = "true";
  c.db_loc = "Asia%2FBangkok";
  Result<database::ConnectParams> p = database::ParseDsn(c.MySqlDsn());
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p.value() : database::ConnectParams();
}

// The answer of one repository call as comparable text: the result's JSON,
// or the error's text.
template <class T>
std::string Text(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  JsonWriter w(out);
  if constexpr (std::is_same_v<T, reports::CaseListResult>) {
    w.BeginObject();
    w.Key("total");
    w.Int(r.value().total);
    w.Key("rows");
    WriteJson(w, r.value().rows);
    w.EndObject();
  } else {
    WriteJson(w, r.value());
  }
  return out;
}

// One pool on the test database and a repository of each form over it.
class SqlFormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FixtureDb db(TestDb::Get().name);
    db.Exec("DELETE FROM service_cases WHERE partner_company_id BETWEEN 8101 AND 8199");
    // As an upstream writer with a permissive sql_mode would store them.
    db.Exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'");
    std::mt19937 rng(20261216);
    const int counts[] = {600, 150, 40};
    int n = 0;
    for (size_t p = 0; p < std::size(kPartners); ++p) {
      std::string insert =
          "INSERT INTO service_cases (case_no, reported_at, status, case_service_code, "
          "customer_name, customer_phone, vehicle_label, partner_ref, partner_company_id) "
          "VALUES ";
      for (int i = 0; i < counts[p]; ++i, ++n) {
        // Most times come from a few days and times, so that many are equal.
        std::string when = std::string(Pick(rng, kDays)) + " " + Pick(rng, kTimes);
        if (rng() % 4 == 0) {
          when = "2024-" + std::to_string(10 + rng() % 3) + "-1" + std::to_string(rng() % 10) +
                 " 0" + std::to_string(rng() % 10) + ":3" + std::to_string(rng() % 10) + ":00";
        }
        // The one NULL phone sits in the middle partner's rows.
        const std::string phone =
            p == 1 && i == 75 ? "NULL" : "'08" + std::to_string(rng() % 1000) + "'";
        if (i > 0) insert += ", ";
        insert += "('C-" + std::to_string(n) + "', '" + when + "', '" + Pick(rng, kRowStatuses) +
                  "', '" + Pick(rng, kRowCodes) + "', '" + Pick(rng, kNames) + "', " + phone +
                  ", 'V_" + std::to_string(rng() % 50) + "', 'R%" + std::to_string(rng() % 30) +
                  "', " + std::to_string(kPartners[p]) + ")";
      }
      db.Exec(insert);
    }
    db.Exec(
        "INSERT INTO service_cases (case_no, reported_at, customer_phone, partner_company_id) "
        "VALUES ('D-1', '2024-02-29 12:00:00', '', 8104), ('D-2', '2024-03-00 10:00:00', '', 8104), "
        "('D-3', '2025-00-15 08:00:00', '', 8104), ('D-4', '2025-01-01 00:00:00', '', 8104)");
    db.Exec("ANALYZE TABLE service_cases");
  }

  static void TearDownTestSuite() {
    FixtureDb db(TestDb::Get().name);
    db.Exec("DELETE FROM service_cases WHERE partner_company_id BETWEEN 8101 AND 8199");
  }

  template <class T, class Call>
  Result<T> Run(Call call) {
    std::optional<Result<T>> r = RunToEnd<Result<T>>(
        ioc_, [&](asio::any_io_executor strand) -> asio::awaitable<Result<T>> {
          Context ctx(strand);
          co_return co_await call(ctx);
        });
    if (!r) return Error("the call threw");
    return *r;
  }

  asio::io_context ioc_;
  database::Pool pool_{ioc_.get_executor(), TestParams(TestDb::Get().name), {}};
  reports::SchemaWatch literal_plan_;
  reports::SchemaWatch indexed_plan_{kSchemaShape};
  reports::CaseReportRepository literal_{&pool_, &literal_plan_};
  // Counts seen to be 100 cases or more go apart from the page, so that the
  // filters below meet both ways of counting.
  reports::CaseReportRepository indexed_{&pool_, &indexed_plan_, 100};
};

TEST_F(SqlFormsTest, RandomFiltersGetTheSameAnswers) {
  std::mt19937 rng(7);
  int with_rows = 0, ranged_with_rows = 0, errors = 0;
  for (int i = 0; i < 400; ++i) {
    reports::CaseReportFilter f;
    const size_t partner = rng() % (std::size(kPartners) + 1);
    f.partner_company_id = partner < std::size(kPartners) ? kPartners[partner] : kEmptyPartner;
    f.keyword = Pick(rng, kKeywords);
    f.status = Pick(rng, kFilterStatuses);
    f.case_service_code = Pick(rng, kFilterCodes);
    f.date_from = Pick(rng, kFilterDates);
    f.date_to = Pick(rng, kFilterDates);
    f.limit = kLimits[rng() % std::size(kLimits)];
    f.page = 1 + static_cast<int64_t>(rng() % 4);
    f.offset = (f.page - 1) * f.limit;
    SCOPED_TRACE("filter " + std::to_string(i) + ": partner " +
                 std::to_string(f.partner_company_id) + " keyword '" + f.keyword +
                 "' status '" + f.status + "' code '" + f.case_service_code + "' from '" +
                 f.date_from + "' to '" + f.date_to + "' page " + std::to_string(f.page) +
                 " limit " + std::to_string(f.limit));

    const Result<reports::CaseListResult> want_list = Run<reports::CaseListResult>(
        [&](Context& ctx) { return literal_.FindCases(ctx, f); });
    const Result<reports::CaseListResult> got_list = Run<reports::CaseListResult>(
        [&](Context& ctx) { return indexed_.FindCases(ctx, f); });
    EXPECT_EQ(Text(got_list), Text(want_list));

    const Result<reports::CaseSummary> want_summary = Run<reports::CaseSummary>(
        [&](Context& ctx) { return literal_.GetSummary(ctx, f); });
    const Result<reports::CaseSummary> got_summary = Run<reports::CaseSummary>(
        [&](Context& ctx) { return indexed_.GetSummary(ctx, f); });
    EXPECT_EQ(Text(got_summary), Text(want_summary));

    if (!want_list) {
      ++errors;
    } else if (!want_list.value().rows.empty()) {
      ++with_rows;
      if (reports::IsCalendarDate(f.date_from) || reports::IsCalendarDate(f.date_to)) ++ranged_with_rows;
    }
  }
  // The comparison means something only if many filters found rows, some of
  // them through the date ranges, and the NULL phone was met.
  EXPECT_GE(with_rows, 100);
  EXPECT_GE(ranged_with_rows, 30);
  EXPECT_GE(errors, 1);
}

// Zero days and months lie after the month before them and before the month
// they name, for DATE() as for the column: each bound at a month's, a year's
// or a leap day's end takes the same rows in both forms.
TEST_F(SqlFormsTest, DayBoundsAroundDaysTheCalendarLacks) {
  const char* const bounds[] = {"",           "2024-02-28", "2024-02-29", "2024-03-01",
                                "2024-12-31", "2025-01-01", "2024-03-00", "2025-00-15",
                                "2023-12-31", "2025-02-28"};
  for (const char* from : bounds) {
    for (const char* to : bounds) {
      reports::CaseReportFilter f;
      f.partner_company_id = kOddDaysPartner;
      f.date_from = from;
      f.date_to = to;
      f.limit = 20;
      SCOPED_TRACE(std::string("from '") + from + "' to '" + to + "'");
      EXPECT_EQ(Text(Run<reports::CaseListResult>([&](Context& ctx) { return indexed_.FindCases(ctx, f); })),
                Text(Run<reports::CaseListResult>([&](Context& ctx) { return literal_.FindCases(ctx, f); })));
      EXPECT_EQ(Text(Run<reports::CaseSummary>([&](Context& ctx) { return indexed_.GetSummary(ctx, f); })),
                Text(Run<reports::CaseSummary>([&](Context& ctx) { return literal_.GetSummary(ctx, f); })));
    }
  }
  // The literal answers themselves, so that both forms cannot agree on a
  // wrong one: 2024-03-00 is not on or before 2024-02-29, and 2025-00-15 is
  // not on or before 2024-12-31.
  reports::CaseReportFilter f;
  f.partner_company_id = kOddDaysPartner;
  f.limit = 20;
  f.date_to = "2024-02-29";
  const Result<reports::CaseListResult> list =
      Run<reports::CaseListResult>([&](Context& ctx) { return indexed_.FindCases(ctx, f); });
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list.value().total, 1);
  f.date_to = "2024-12-31";
  const Result<reports::CaseSummary> summary =
      Run<reports::CaseSummary>([&](Context& ctx) { return indexed_.GetSummary(ctx, f); });
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(summary.value().total_cases, 2);
}

// Statements the server has executed so far, every session together. The
// integration tests run one at a time, so only this test's count here.
int64_t StatementsExecuted() {
  FixtureDb db(TestDb::Get().name);
  return std::stoll(db.Column("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                              "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'")
                        .at(0));
}

// Where a list's count goes follows what that count counts: a filter that
// leaves few of a big partner's cases does not bring the partner's own big
// count back into the page.
TEST_F(SqlFormsTest, CountGoesWhereWhatItCountsSaysItShould) {
  reports::CaseReportFilter plain;
  plain.partner_company_id = kPartners[0];
  plain.limit = 10;
  reports::CaseReportFilter narrow = plain;
  narrow.keyword = "zzz";
  reports::CaseReportFilter other = plain;
  other.partner_company_id = kPartners[2];
  auto statements = [&](const reports::CaseReportFilter& f) {
    const int64_t before = StatementsExecuted();
    const Result<reports::CaseListResult> r =
        Run<reports::CaseListResult>([&](Context& ctx) { return indexed_.FindCases(ctx, f); });
    EXPECT_TRUE(r.ok()) << r.error().text();
    return StatementsExecuted() - before;
  };
  EXPECT_EQ(statements(plain), 1);   // not known yet: the page carries the count
  EXPECT_EQ(statements(plain), 2);   // 600 cases: a count of its own
  EXPECT_EQ(statements(narrow), 1);  // none match: small
  EXPECT_EQ(statements(other), 1);   // 40 cases: small
  EXPECT_EQ(statements(plain), 2);   // still big
}

// The biggest partner's cases, unfiltered and through each kind of filter.
std::vector<reports::CaseReportFilter> BiggestPartnerFilters() {
  reports::CaseReportFilter plain;
  plain.partner_company_id = kPartners[0];
  reports::CaseReportFilter status = plain;
  status.status = "completed";
  reports::CaseReportFilter keyword = plain;
  keyword.keyword = "a";
  reports::CaseReportFilter dates = plain;
  dates.date_from = "2024-02-29";
  dates.date_to = "2024-12-31";
  return {plain, status, keyword, dates};
}

// Pages deep enough to pick their ids first, up to and past the last one,
// for filters that keep many of the biggest partner's rows.
TEST_F(SqlFormsTest, DeepPagesGetTheSameAnswers) {
  int with_rows = 0;
  for (reports::CaseReportFilter f : BiggestPartnerFilters()) {
    for (int64_t limit : {7, 20, 100}) {
      f.limit = limit;
      for (f.offset = 100; f.offset <= 700; f.offset += 3 * limit) {
        f.page = f.offset / limit + 1;
        SCOPED_TRACE("status '" + f.status + "' keyword '" + f.keyword + "' from '" +
                     f.date_from + "' offset " +
                     std::to_string(f.offset) + " limit " + std::to_string(limit));
        const Result<reports::CaseListResult> want = Run<reports::CaseListResult>(
            [&](Context& ctx) { return literal_.FindCases(ctx, f); });
        const Result<reports::CaseListResult> got = Run<reports::CaseListResult>(
            [&](Context& ctx) { return indexed_.FindCases(ctx, f); });
        EXPECT_EQ(Text(got), Text(want));
        if (want && !want.value().rows.empty()) ++with_rows;
      }
    }
  }
  EXPECT_GE(with_rows, 20);
}

// The statement text with each placeholder replaced by its value, for EXPLAIN.
std::string Spliced(const std::string& sql, const std::vector<database::Arg>& args) {
  std::string out;
  size_t next = 0;
  for (char c : sql) {
    if (c != '?') {
      out.push_back(c);
      continue;
    }
    const database::Arg& a = args.at(next++);
    out += std::holds_alternative<int64_t>(a) ? std::to_string(std::get<int64_t>(a))
                                              : "'" + std::get<database::Text>(a).str() + "'";
  }
  return out;
}

std::string ExplainPage(const reports::CaseReportFilter& f, reports::SqlForm form, bool ids_first = false,
                        std::string_view total_hint = {}) {
  const reports::WherePart w = BuildWhere(f, form);
  std::vector<database::Arg> args;
  const std::string total_sql = total_hint.empty() ? "" : reports::CountSql(w.condition, total_hint);
  if (!total_hint.empty()) args = w.args;  // the count's values come first
  args.insert(args.end(), w.args.begin(), w.args.end());
  args.emplace_back(f.limit);
  args.emplace_back(f.offset);
  FixtureDb db(TestDb::Get().name);
  const std::vector<std::string> plan = db.Column(
      "EXPLAIN FORMAT=JSON " + Spliced(reports::PageSql(w.condition, form, ids_first, total_sql), args));
  return plan.empty() ? "" : plan[0];
}

// Page 3 of 20 rows of the biggest partner.
reports::CaseReportFilter ThirdPage() {
  reports::CaseReportFilter f;
  f.partner_company_id = kPartners[0];
  f.limit = 20;
  f.page = 3;
  f.offset = 40;
  return f;
}

TEST_F(SqlFormsTest, PageIsServedByThePartnerTimeIndex) {
  reports::CaseReportFilter f = ThirdPage();
  const std::string kIndex = "\"key\": \"idx_service_cases_partner_reported\"";

  const std::string indexed = ExplainPage(f, reports::SqlForm::kIndexed);
  EXPECT_NE(indexed.find(kIndex), std::string::npos) << indexed;
  EXPECT_EQ(indexed.find("filesort"), std::string::npos) << indexed;
  // The formatted alias cannot come from the index: that is what the
  // indexed form saves.
  const std::string literal = ExplainPage(f, reports::SqlForm::kLiteral);
  EXPECT_NE(literal.find("filesort"), std::string::npos) << literal;

  f.date_from = "2024-02-29";
  f.date_to = "2024-12-31";
  const std::string ranged = ExplainPage(f, reports::SqlForm::kIndexed);
  EXPECT_NE(ranged.find(kIndex), std::string::npos) << ranged;
  EXPECT_EQ(ranged.find("filesort"), std::string::npos) << ranged;
  EXPECT_NE(ranged.find("service_cases.reported_at >= '2024-02-29'"), std::string::npos)
      << ranged;
}

// Picking the ids first walks the index alone, in its order, past the
// offset; only the page's rows are then read by primary key and put in
// order again (a sort of at most `limit` rows).
TEST_F(SqlFormsTest, IdsFirstPageReadsOnlyThePagesRows) {
  const std::string plan = ExplainPage(ThirdPage(), reports::SqlForm::kIndexed, true);
  const size_t ids = plan.find("\"materialized\"");
  ASSERT_NE(ids, std::string::npos) << plan;
  const std::string inner = plan.substr(ids);
  EXPECT_NE(inner.find("\"key\": \"idx_service_cases_partner_reported\""), std::string::npos)
      << plan;
  EXPECT_NE(inner.find("\"using_index\": true"), std::string::npos) << plan;
  EXPECT_EQ(inner.find("filesort"), std::string::npos) << plan;
  EXPECT_NE(inner.find("\"access_type\": \"eq_ref\""), std::string::npos) << plan;
}

// A page that carries its count keeps its own plan, and the count is one
// uncorrelated subquery through a partner index: run once per execution,
// not once per row, and never over the whole table.
TEST_F(SqlFormsTest, PageCarriesItsCountAsOneSubquery) {
  for (bool ids_first : {false, true}) {
    const std::string plan =
        ExplainPage(ThirdPage(), reports::SqlForm::kIndexed, ids_first, reports::IndexHint(kPartnerIndexes));
    SCOPED_TRACE(plan);
    const size_t at = plan.find("\"subqueries\"");
    ASSERT_NE(at, std::string::npos);
    const std::string count = plan.substr(at);
    EXPECT_EQ(count.find("expression_cache"), std::string::npos);  // a correlated one has it
    EXPECT_EQ(count.find("\"access_type\": \"ALL\""), std::string::npos);
    EXPECT_NE(count.find("\"key\": \"idx_service_cases_partner_"), std::string::npos);
    // What comes before the subquery is the page's own plan.
    const std::string page = plan.substr(0, at);
    EXPECT_NE(page.find("\"key\": \"idx_service_cases_partner_reported\""), std::string::npos);
    if (!ids_first) {
      EXPECT_EQ(page.find("filesort"), std::string::npos);
    }
  }
}

std::string ExplainCount(const reports::CaseReportFilter& f) {
  const reports::WherePart w = BuildWhere(f, reports::SqlForm::kIndexed);
  FixtureDb db(TestDb::Get().name);
  const std::vector<std::string> plan = db.Column(
      "EXPLAIN FORMAT=JSON " + Spliced(reports::CountSql(w.condition, reports::IndexHint(kPartnerIndexes)), w.args));
  return plan.empty() ? "" : plan[0];
}

// The list's count stays prepared on its connection, so its plan must not
// depend on what the optimizer makes of one execution: it reads through a
// partner index, never the whole table.
TEST_F(SqlFormsTest, CountIsServedByAPartnerIndex) {
  for (const reports::CaseReportFilter& f : BiggestPartnerFilters()) {
    const std::string plan = ExplainCount(f);
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find("\"key\": \"idx_service_cases_partner_"), std::string::npos);
    EXPECT_EQ(plan.find("\"access_type\": \"ALL\""), std::string::npos);
  }
}

// Asks for the shape of service_cases in `database`, on a pool of its own.
std::optional<reports::TableShape> AskShape(const std::string& database) {
  asio::io_context ioc;
  database::Pool pool(ioc.get_executor(), TestParams(database), {});
  std::optional<std::optional<reports::TableShape>> shape = RunToEnd<std::optional<reports::TableShape>>(
      ioc, [&pool](asio::any_io_executor strand) -> asio::awaitable<std::optional<reports::TableShape>> {
        Context ctx(strand);
        co_return co_await reports::AskTableShape(pool, ctx);
      });
  return shape ? *shape : std::nullopt;
}

TEST_F(SqlFormsTest, ShapeOfTheSchemasTable) {
  EXPECT_EQ(AskShape(TestDb::Get().name), std::optional<reports::TableShape>(kSchemaShape));
}

// Gives the odd database a service_cases of `columns` (no table for
// nullptr) and asks for its shape.
std::optional<reports::TableShape> AskOddShape(const char* columns) {
  const std::string odd = TestDb::Get().odd_name;
  {
    FixtureDb db(odd);
    db.Exec("DROP TABLE IF EXISTS service_cases");
    if (columns != nullptr) db.Exec(std::string("CREATE TABLE service_cases (") + columns + ")");
  }
  return AskShape(odd);
}

// Indexed forms only for a plain DATETIME, whatever the indexes.
TEST(TableShapeQuestion, IndexedOnlyForAPlainDatetime) {
  const struct {
    const char* column;  // nullptr: no table at all
    reports::SqlForm want;
  } cases[] = {
      {"DATETIME", reports::SqlForm::kIndexed},         {"DATETIME(0) NULL", reports::SqlForm::kIndexed},
      {"DATETIME(3)", reports::SqlForm::kLiteral},      {"DATETIME(6)", reports::SqlForm::kLiteral},
      {"TIMESTAMP NULL", reports::SqlForm::kLiteral},  {"DATE", reports::SqlForm::kLiteral},
      {"VARCHAR(19)", reports::SqlForm::kLiteral},      {nullptr, reports::SqlForm::kLiteral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column != nullptr ? c.column : "no table");
    const std::string columns =
        std::string("case_id BIGINT PRIMARY KEY, reported_at ") + (c.column ? c.column : "");
    std::optional<reports::TableShape> shape = AskOddShape(c.column != nullptr ? columns.c_str() : nullptr);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->form, c.want);
  }
  FixtureDb(TestDb::Get().odd_name).Exec("DROP TABLE IF EXISTS service_cases");
}

// Only an index whose first column is the partner's, and that the optimizer
// may use, counts, whatever its name, and the hint built from the names is
// one the server takes; only a NOT NULL unique index of case_id alone makes
// the ids unique.
TEST(TableShapeQuestion, IndexesAreReadFromTheTable) {
  const struct {
    const char* columns;  // nullptr: no table at all
    std::vector<std::string> partner_leading;
    bool case_id_unique;
  } cases[] = {
      {"case_id BIGINT PRIMARY KEY, partner_company_id BIGINT", {}, true},
      {"case_id BIGINT, partner_company_id BIGINT, KEY later (case_id, partner_company_id)",
       {},
       false},
      {"case_id BIGINT, partner_company_id BIGINT, KEY plain (case_id)", {}, false},
      // Unique, but NULL may stand in it any number of times.
      {"case_id BIGINT NULL, partner_company_id BIGINT, UNIQUE KEY one (case_id)", {}, false},
      {"case_id BIGINT, partner_company_id BIGINT, UNIQUE KEY two (case_id, partner_company_id)",
       {},
       false},
      {"case_id BIGINT NOT NULL, partner_company_id BIGINT, reported_at DATETIME, "
       "UNIQUE KEY one (case_id), "
       "KEY lead (partner_company_id, reported_at), KEY `we``ird) x` (partner_company_id), "
       "KEY later (reported_at, partner_company_id)",
       {"lead", "we`ird) x"},
       true},
      // FORCE INDEX naming an IGNORED index is refused.
      {"case_id BIGINT NOT NULL, partner_company_id BIGINT, "
       "UNIQUE KEY one (case_id), KEY lead (partner_company_id) IGNORED, "
       "KEY other (partner_company_id, case_id)",
       {"other"},
       true},
      {nullptr, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns != nullptr ? c.columns : "no table");
    std::optional<reports::TableShape> found = AskOddShape(c.columns);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->partner_leading, c.partner_leading);
    EXPECT_EQ(found->case_id_unique, c.case_id_unique);
    if (!found->partner_leading.empty()) {
      FixtureDb db(TestDb::Get().odd_name);
      EXPECT_EQ(db.Column(reports::CountSql("partner_company_id = 1", reports::IndexHint(found->partner_leading))),
                std::vector<std::string>{"0"});
    }
  }
  FixtureDb(TestDb::Get().odd_name).Exec("DROP TABLE IF EXISTS service_cases");
}

}  // namespace
}  // namespace tarvelin::testing
