// The SQL that the repository sends: conditions, bound values in placeholder
// order, and the exact texts of the statements as first written. What the
// index-friendly forms send is held by its answers, which must equal the
// literal ones, and by its plans on the real server (sql_forms_test).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reports/case_dates.h"
#include "reports/case_report_repository.h"

namespace tarvelin {
namespace {

// Five columns are searched and each has its own placeholder, so one keyword is bound five times.
// The line breaks and tabs are compared too.
const std::string kKeywordGroup =
    "(\n"
    "\t\t\tcase_no LIKE ?\n"
    "\t\t\tOR customer_name LIKE ?\n"
    "\t\t\tOR customer_phone LIKE ?\n"
    "\t\t\tOR vehicle_label LIKE ?\n"
    "\t\t\tOR partner_ref LIKE ?\n"
    "\t\t)";

database::Arg S(std::string s) { return database::Arg(std::move(s)); }
database::Arg I(int64_t v) { return database::Arg(v); }

struct WhereCase {
  const char* name;
  reports::CaseReportFilter filter;
  std::string condition;
  std::vector<database::Arg> args;
};

// Page, limit and offset are the same for every filter, with 40 being the rows before page 3 at 20
// a page. BuildWhere must leave them out of its values; the placeholder test appends limit and
// offset itself and expects 20 and 40.
reports::CaseReportFilter Filter(int64_t partner, std::string keyword = "", std::string status = "",
                        std::string code = "", std::string from = "", std::string to = "") {
  reports::CaseReportFilter f;
  f.partner_company_id = partner;
  f.keyword = std::move(keyword);
  f.status = std::move(status);
  f.case_service_code = std::move(code);
  f.date_from = std::move(from);
  f.date_to = std::move(to);
  f.page = 3;
  f.limit = 20;
  f.offset = 40;
  return f;
}

// Text filters are trimmed before use, the ideographic space U+3000 included, and one that ends up
// empty adds neither a clause nor a value. The keyword is wrapped in percent signs after trimming,
// so " 50%_x " is bound as "%50%_x%", where the caller's own % and _ still act as LIKE wildcards.
// Values follow the clauses from left to right, because placeholders are matched by position
// alone.
const WhereCase kWhereCases[] = {
    {"partner only", Filter(7), "partner_company_id = ?", {I(7)}},
    {"every text set",
     Filter(9, "ab", "completed", "TOW", "2024-01-01", "2024-12-31"),
     "partner_company_id = ? AND " + kKeywordGroup +
         " AND status = ? AND case_service_code = ? AND DATE(reported_at) >= ? AND "
         "DATE(reported_at) <= ?",
     {I(9), S("%ab%"), S("%ab%"), S("%ab%"), S("%ab%"), S("%ab%"), S("completed"), S("TOW"),
      S("2024-01-01"), S("2024-12-31")}},
    {"blank keyword adds nothing", Filter(1, " \t\u3000"), "partner_company_id = ?", {I(1)}},
    {"keyword trimmed, wildcards kept",
     Filter(1, " 50%_x "),
     "partner_company_id = ? AND " + kKeywordGroup,
     {I(1), S("%50%_x%"), S("%50%_x%"), S("%50%_x%"), S("%50%_x%"), S("%50%_x%")}},
    {"status and dates without keyword",
     Filter(2, "", " canceled\n", "", " 2024-01-05 ", ""),
     "partner_company_id = ? AND status = ? AND DATE(reported_at) >= ?",
     {I(2), S("canceled"), S("2024-01-05")}},
    {"service code and last date",
     Filter(3, "", "", "BATT", "", "2025-02-28"),
     "partner_company_id = ? AND case_service_code = ? AND DATE(reported_at) <= ?",
     {I(3), S("BATT"), S("2025-02-28")}},
    {"large partner id stays an integer", Filter(INT64_MAX), "partner_company_id = ?",
     {I(INT64_MAX)}},
};

TEST(BuildWhere, ClausesAndValuesInTableOrder) {
  for (const WhereCase& c : kWhereCases) {
    SCOPED_TRACE(c.name);
    reports::WherePart w = reports::BuildWhere(c.filter, reports::SqlForm::kLiteral);
    EXPECT_EQ(w.condition, c.condition);
    EXPECT_EQ(w.args, c.args);
  }
}

// Century years separate the full leap rule from a plain division by four: 2000 is divisible by
// 400 and has a February 29, 1900 is not and has none. The range rows accept 1000-01-01 and
// 9998-12-31 and refuse the day just outside each. Unpadded months and other separators are
// refused as well.
TEST(IsCalendarDate, GregorianDaysInTheServersRange) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"2024-01-31", true},  {"2024-02-29", true},  {"2000-02-29", true},
      {"1900-02-29", false}, {"2023-02-29", false}, {"2024-04-31", false},
      {"2024-04-30", true},  {"2024-12-31", true},  {"2024-13-01", false},
      {"2024-00-01", false}, {"2024-01-00", false}, {"1000-01-01", true},
      {"0999-12-31", false}, {"9998-12-31", true},  {"9999-01-01", false},
      {"2024-1-01", false},  {"2024/01/01", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports::IsCalendarDate(c.text), c.want) << c.text;
  }
}

TEST(BuildWhere, ValuesNeverEnterTheStatementText) {
  reports::CaseReportFilter f = Filter(1, "x' OR '1'='1", "a\"; DROP TABLE service_cases; --");
  for (reports::SqlForm form : {reports::SqlForm::kLiteral, reports::SqlForm::kIndexed}) {
    reports::WherePart w = BuildWhere(f, form);
    EXPECT_EQ(w.condition.find('\''), std::string::npos);
    EXPECT_EQ(w.condition.find("DROP"), std::string::npos);
    // One partner id, five copies of the keyword and the status make seven, which puts the status
    // at index 6. This has to be an ASSERT, since the next line would read past the end of a
    // shorter list.
    ASSERT_EQ(w.args.size(), 7u);
    EXPECT_EQ(w.args[6], S("a\"; DROP TABLE service_cases; --"));
  }
}

// Counts every question mark, even inside a quoted literal or a name, so it equals the number of
// placeholders only while the statement texts use the character for nothing else.
size_t Placeholders(const std::string& sql) {
  return static_cast<size_t>(std::count(sql.begin(), sql.end(), '?'));
}

// The count statement binds the condition's values as they are; the page
// statement binds a copy of them with LIMIT and OFFSET behind, and copying
// must leave the values the count statement uses as they were.
TEST(StatementText, EveryPlaceholderHasItsValue) {
  for (reports::SqlForm form : {reports::SqlForm::kLiteral, reports::SqlForm::kIndexed}) {
    for (const WhereCase& c : kWhereCases) {
      SCOPED_TRACE(c.name);
      const reports::WherePart w = BuildWhere(c.filter, form);
      // Taken before CloneArgs runs, so that the last check can tell whether making the page's
      // values disturbed the originals.
      const std::vector<database::Arg> built = w.args;
      EXPECT_EQ(Placeholders(reports::CountSql(w.condition)), w.args.size());
      // The two extra placeholders are the status values compared inside the CASE expressions.
      // They stand before the condition in the text, so their values must be bound first.
      EXPECT_EQ(Placeholders(reports::SummarySql(w.condition)), w.args.size() + 2);

      std::vector<database::Arg> page_args = reports::CloneArgs(w.args);
      page_args.emplace_back(c.filter.limit);
      page_args.emplace_back(c.filter.offset);
      EXPECT_EQ(Placeholders(reports::PageSql(w.condition, form)), page_args.size());
      EXPECT_EQ(Placeholders(reports::PageSql(w.condition, form, true)), page_args.size());
      // A page that carries its total binds the condition's values once more,
      // first; the statements as first written never carry it.
      const size_t with_total = page_args.size() + (form == reports::SqlForm::kIndexed ? w.args.size() : 0);
      // With one value in the condition, the page binds three: that value, limit and offset.
      // Carrying the total makes it four in the indexed form and leaves it at three in the literal
      // form, whichever way ids_first is set.
      for (bool ids_first : {false, true}) {
        EXPECT_EQ(Placeholders(reports::PageSql(w.condition, form, ids_first,
                                       reports::CountSql(w.condition, " FORCE INDEX (`i`)"))),
                  with_total);
      }
      // Limit comes before offset, as in "LIMIT ? OFFSET ?". Swapped values would keep the
      // placeholder count right and still fetch the wrong rows.
      std::vector<database::Arg> want = built;
      want.push_back(I(20));
      want.push_back(I(40));
      EXPECT_EQ(page_args, want);
      EXPECT_EQ(w.args, built);
    }
  }
}

TEST(StatementText, CountIsOneLine) {
  EXPECT_EQ(reports::CountSql("partner_company_id = ?"),
            "SELECT COUNT(*) FROM service_cases WHERE partner_company_id = ?");
}

// Index names come from the server's catalogue; whatever they hold, each
// stays one quoted name.
TEST(StatementText, IndexHintQuotesEachName) {
  // A backtick inside a name is doubled so that it can't end the quoting: a name of two backticks
  // becomes four, plus the enclosing pair, six in all. An empty list must give no hint at all,
  // because FORCE INDEX with empty parentheses is not valid SQL.
  const struct {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"idx_service_cases_partner_reported"},
       " FORCE INDEX (`idx_service_cases_partner_reported`)"},
      {{"a", "b c"}, " FORCE INDEX (`a`, `b c`)"},
      {{"x`) WHERE 1=1 -- "}, " FORCE INDEX (`x``) WHERE 1=1 -- `)"},
      {{"``"}, " FORCE INDEX (``````)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports::IndexHint(c.names), c.want);
  }
}

// COUNT skips NULL, and a CASE without ELSE gives NULL when nothing matches, so each of the two
// counts only the rows with its status.
TEST(StatementText, SummaryCountsInOneStatement) {
  EXPECT_EQ(reports::SummarySql("partner_company_id = ?"),
            "SELECT COUNT(*), COUNT(CASE WHEN status = ? THEN 1 END), "
            "COUNT(CASE WHEN status = ? THEN 1 END) FROM service_cases WHERE "
            "partner_company_id = ?");
}

// The part shared by the expected page texts, up to and including the condition. That condition is
// written out here, so it must match the one passed to PageSql below.
const char kPageHead[] =
    "\n\t\tSELECT\n"
    "\t\t\tcase_id,\n"
    "\t\t\tcase_no,\n"
    "\t\t\tDATE_FORMAT(reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tstatus,\n"
    "\t\t\tcase_service_code,\n"
    "\t\t\tcustomer_name,\n"
    "\t\t\tcustomer_phone,\n"
    "\t\t\tvehicle_label,\n"
    "\t\t\tpartner_ref\n"
    "\t\tFROM service_cases\n"
    "\t\tWHERE partner_company_id = ? AND status = ?\n";

TEST(StatementText, PageLayoutIsExact) {
  // The conversion to std::string comes first because two character arrays can't be joined with +.
  const std::string want = std::string(kPageHead) +
                           "\t\tORDER BY reported_at DESC, case_id DESC\n"
                           "\t\tLIMIT ? OFFSET ?\n\t";
  EXPECT_EQ(reports::PageSql("partner_company_id = ? AND status = ?", reports::SqlForm::kLiteral), want);
  // The statements as first written never pick ids first, nor carry a
  // total.
  EXPECT_EQ(reports::PageSql("partner_company_id = ? AND status = ?", reports::SqlForm::kLiteral, true), want);
  // A real count statement, hint included, so the two checks below show that the literal form
  // ignores a total it is given, with ids_first off and on.
  const std::string count = reports::CountSql("partner_company_id = ? AND status = ?", reports::IndexHint({"i"}));
  EXPECT_EQ(reports::PageSql("partner_company_id = ? AND status = ?", reports::SqlForm::kLiteral, false, count),
            want);
  EXPECT_EQ(reports::PageSql("partner_company_id = ? AND status = ?", reports::SqlForm::kLiteral, true, count), want);
}

}  // namespace
}  // namespace tarvelin
