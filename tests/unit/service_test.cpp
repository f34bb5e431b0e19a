/*
 * Checks how a case report filter is trimmed, paged and validated, and how the service passes the
 * result to a repository. Two tables call NormalizeAndValidateFilter and IsYmd directly. The
 * service tests put a FakeRepository behind CaseReportService, drive each coroutine to its end
 * with Await, then compare the returned Result and the filter the fake recorded. A canned answer
 * has to be stored in the fake before the call, because the fake returns whatever it holds when
 * its coroutine runs.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "reports/case_report.h"
#include "reports/case_report_repository.h"
#include "reports/case_report_service.h"
#include "shared/context.h"
#include "shared/error.h"

// Filters below name only the fields that matter to a case; GCC 12 warns
// about the members a designated initializer leaves to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvelin {
namespace {

namespace asio = boost::asio;

// With kMin below, these are the ends of the page range. They push the offset, (page - 1) * limit,
// up to and past what 64 bits can hold.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Compares field by field so that a failure names the field that differs, and `where` tells which
// case it came from. EXPECT instead of ASSERT lets one run report all differing fields. A field
// added to the filter needs a line here too, or a wrong value in it goes unnoticed.
void ExpectFilterEq(const reports::CaseReportFilter& got, const reports::CaseReportFilter& want,
                    const std::string& where) {
  EXPECT_EQ(got.partner_company_id, want.partner_company_id) << where;
  EXPECT_EQ(got.keyword, want.keyword) << where;
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.case_service_code, want.case_service_code) << where;
  EXPECT_EQ(got.date_from, want.date_from) << where;
  EXPECT_EQ(got.date_to, want.date_to) << where;
  EXPECT_EQ(got.page, want.page) << where;
  EXPECT_EQ(got.limit, want.limit) << where;
  EXPECT_EQ(got.offset, want.offset) << where;
}

// One row of the normalization table. Fields that `want` leaves out are still compared, against
// the filter's own defaults: the negative partner row names no page, so the page must come back
// exactly as a new filter has it.
struct NormalizeCase {
  const char* name;
  reports::CaseReportFilter in;
  const char* error;  // nullptr on success
  reports::CaseReportFilter want;  // the filter afterwards, on failure too
};

// Unicode white space in UTF-8.
const std::string kNbsp = "\xC2\xA0";         // U+00A0
// This string and the one above must be defined before kNormalizeCases. Objects at namespace scope
// in one file are initialized in the order they are written, so a table placed higher would copy
// strings that are not built yet.
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000

// A page below 1 becomes 1, a limit below 1 becomes 20 and a limit above 200 becomes 200; the
// offset is worked out after that. Page 2 with limit 5000 therefore gives limit 200 and offset
// 200. At the top end, page kMax / 200 + 1 with limit 200 gives 9223372036854775800, which is 7
// below kMax. One page more would overflow, so the offset is expected to stop at kMax instead of
// wrapping to a negative number.
const NormalizeCase kNormalizeCases[] = {
    {"defaults", {.partner_company_id = 7}, nullptr,
     {.partner_company_id = 7, .page = 1, .limit = 20, .offset = 0}},
    {"page 0 and limit 0", {.partner_company_id = 7, .page = 0, .limit = 0},
     nullptr, {.partner_company_id = 7, .page = 1, .limit = 20, .offset = 0}},
    {"negative page and limit", {.partner_company_id = 7, .page = -3, .limit = -1},
     nullptr, {.partner_company_id = 7, .page = 1, .limit = 20, .offset = 0}},
    {"smallest page and limit",
     {.partner_company_id = 7, .page = kMin, .limit = kMin}, nullptr,
     {.partner_company_id = 7, .page = 1, .limit = 20, .offset = 0}},
    {"limit 201", {.partner_company_id = 7, .page = 1, .limit = 201}, nullptr,
     {.partner_company_id = 7, .page = 1, .limit = 200, .offset = 0}},
    {"limit 5000", {.partner_company_id = 7, .page = 2, .limit = 5000}, nullptr,
     {.partner_company_id = 7, .page = 2, .limit = 200, .offset = 200}},
    {"limit 200 stays", {.partner_company_id = 7, .page = 1, .limit = 200}, nullptr,
     {.partner_company_id = 7, .page = 1, .limit = 200, .offset = 0}},
    {"limit 1 stays", {.partner_company_id = 7, .page = 4, .limit = 1}, nullptr,
     {.partner_company_id = 7, .page = 4, .limit = 1, .offset = 3}},
    {"offset of page 3", {.partner_company_id = 7, .page = 3, .limit = 50}, nullptr,
     {.partner_company_id = 7, .page = 3, .limit = 50, .offset = 100}},
    {"incoming offset replaced",
     {.partner_company_id = 7, .page = 1, .limit = 10, .offset = 99}, nullptr,
     {.partner_company_id = 7, .page = 1, .limit = 10, .offset = 0}},
    {"largest partner", {.partner_company_id = kMax}, nullptr,
     {.partner_company_id = kMax, .page = 1, .limit = 20, .offset = 0}},
    {"largest page with limit 1", {.partner_company_id = 7, .page = kMax, .limit = 1},
     nullptr,
     {.partner_company_id = 7, .page = kMax, .limit = 1, .offset = kMax - 1}},
    {"largest offset that fits",
     {.partner_company_id = 7, .page = kMax / 200 + 1, .limit = 200}, nullptr,
     {.partner_company_id = 7, .page = kMax / 200 + 1, .limit = 200,
      .offset = kMax / 200 * 200}},
    {"offset overflow saturates",
     {.partner_company_id = 7, .page = kMax / 200 + 2, .limit = 200}, nullptr,
     {.partner_company_id = 7, .page = kMax / 200 + 2, .limit = 200,
      .offset = kMax}},
    {"largest page saturates", {.partner_company_id = 7, .page = kMax, .limit = 0},
     nullptr,
     {.partner_company_id = 7, .page = kMax, .limit = 20, .offset = kMax}},
    {"texts trimmed",
     {.partner_company_id = 7,
      .keyword = " \t a  b \r\n",
      .status = kNbsp + "open" + kIdeoSpace,
      .case_service_code = "\xE2\x80\xA8TOW\xC2\x85",
      .date_from = " 2024-01-05 ",
      .date_to = "2024-01-05\n"},
     nullptr,
     {.partner_company_id = 7,
      .keyword = "a  b",
      .status = "open",
      .case_service_code = "TOW",
      .date_from = "2024-01-05",
      .date_to = "2024-01-05",
      .page = 1,
      .limit = 20}},
    {"blank texts become empty",
     {.partner_company_id = 7, .keyword = "   ", .status = "\t",
      .case_service_code = kIdeoSpace, .date_from = " \n ", .date_to = kNbsp},
     nullptr, {.partner_company_id = 7, .page = 1, .limit = 20}},
    {"invalid UTF-8 is no white space",
     {.partner_company_id = 7, .keyword = "\xFF a \xFF"}, nullptr,
     {.partner_company_id = 7, .keyword = "\xFF a \xFF", .page = 1, .limit = 20}},
    {"calendar is not checked",
     {.partner_company_id = 7, .date_from = "2024-13-45", .date_to = "0000-00-00"},
     nullptr,
     {.partner_company_id = 7, .date_from = "2024-13-45", .date_to = "0000-00-00",
      .page = 1, .limit = 20}},
    {"from after to passes",
     {.partner_company_id = 7, .date_from = "2024-12-31", .date_to = "2024-01-01"},
     nullptr,
     {.partner_company_id = 7, .date_from = "2024-12-31", .date_to = "2024-01-01",
      .page = 1, .limit = 20}},

    // Failures: the steps before the failing check stay applied and the
    // offset keeps its incoming value.
    {"partner 0 leaves the filter untouched",
     {.partner_company_id = 0, .keyword = " k ", .date_from = "bad", .page = 0,
      .offset = 9},
     "partner_company_id is required",
     {.partner_company_id = 0, .keyword = " k ", .date_from = "bad", .page = 0,
      .offset = 9}},
    {"negative partner",
     {.partner_company_id = -5, .status = " s "},
     "partner_company_id is required",
     {.partner_company_id = -5, .status = " s "}},
    {"smallest partner", {.partner_company_id = kMin},
     "partner_company_id is required", {.partner_company_id = kMin}},
    {"bad date_from after trimming and paging",
     {.partner_company_id = 7, .keyword = " k ", .date_from = " 2024/01/05 ",
      .page = 0, .limit = 900, .offset = 9},
     "date_from must be YYYY-MM-DD",
     {.partner_company_id = 7, .keyword = "k", .date_from = "2024/01/05",
      .page = 1, .limit = 200, .offset = 9}},
    {"both dates bad reports date_from",
     {.partner_company_id = 7, .date_from = "x", .date_to = "y"},
     "date_from must be YYYY-MM-DD",
     {.partner_company_id = 7, .date_from = "x", .date_to = "y", .page = 1,
      .limit = 20}},
    {"bad date_to",
     {.partner_company_id = 7, .date_from = "2024-01-05", .date_to = "2024-1-5 "},
     "date_to must be YYYY-MM-DD",
     {.partner_company_id = 7, .date_from = "2024-01-05", .date_to = "2024-1-5",
      .page = 1, .limit = 20}},
};

TEST(NormalizeFilterTest, Table) {
  for (const NormalizeCase& c : kNormalizeCases) {
    // The call changes its argument in place, so each row works on a copy and the table stays
    // const.
    reports::CaseReportFilter f = c.in;
    const std::optional<Error> err = reports::NormalizeAndValidateFilter(f);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so err->text() is not reached
      // while the optional is empty.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->text();
    } else {
      // The placeholder turns a missing error into an ordinary mismatch, where reading the empty
      // optional would be undefined.
      EXPECT_EQ(err ? err->text() : "(no error)", c.error) << c.name;
    }
    ExpectFilterEq(f, c.want, c.name);
  }
}

// The two flags part where trimming matters. A date with spaces around it is accepted in a filter
// but is not a date to IsYmd, and a blank text is accepted because it trims to empty, which a
// filter treats as no date given.
struct DateCase {
  const char* text;
  bool accepted;  // as DateFrom or DateTo of a filter, after trimming
  bool ymd;       // IsYmd on the text itself
};

// Only the shape is judged, four digits, two and two with hyphens between, so month 13 passes. The
// rows ending in '/' and ':' use the ASCII characters just before '0' and just after '9', which
// catches a digit range that is one too wide at either end. The Thai and full-width rows hold
// digits only in the Unicode sense; their bytes are not ASCII digits.
const DateCase kDateCases[] = {
    {"2024-01-05", true, true},
    {"0000-00-00", true, true},
    {"9999-99-99", true, true},
    {"2024-13-45", true, true},
    {" 2024-01-05 ", true, false},
    {"2024-01-05\n", true, false},
    {"\t2024-01-05\xC2\xA0", true, false},
    {"", true, false},
    {"   ", true, false},
    {"2024-1-5", false, false},
    {"2024/01/05", false, false},
    {"24-01-05", false, false},
    {"2024-01-05T00:00", false, false},
    {"2024-01-05x", false, false},
    {"x2024-01-05", false, false},
    {"2024-01-0", false, false},
    {"2024-01-055", false, false},
    {"2024_01_05", false, false},
    {"2024-0a-05", false, false},
    {"202a-01-05", false, false},
    {"2024-01-0/", false, false},
    {"2024-01-0:", false, false},
    {"2024--01-05", false, false},
    {"2024-01- 5", false, false},
    {"2024-01-05\n\n1", false, false},
    // Thai digits two, zero, two, four and so on.
    {"\xE0\xB9\x92\xE0\xB9\x90\xE0\xB9\x92\xE0\xB9\x94-\xE0\xB9\x90\xE0\xB9\x91"
     "-\xE0\xB9\x90\xE0\xB9\x95",
     false, false},
    // Full-width digits.
    {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-01-05", false, false},
};

TEST(DateTextTest, Table) {
  for (const DateCase& c : kDateCases) {
    EXPECT_EQ(reports::IsYmd(c.text), c.ymd) << "isYMD: " << c.text;
    // Only one date is set in each filter, so an error can come from that date alone.
    reports::CaseReportFilter f{.partner_company_id = 7, .date_from = c.text};
    const std::optional<Error> err = reports::NormalizeAndValidateFilter(f);
    EXPECT_EQ(!err.has_value(), c.accepted) << "DateFrom: " << c.text;
    // A new filter with an empty date_from gets past the first date check, which would otherwise
    // report its error before date_to is looked at.
    reports::CaseReportFilter g{.partner_company_id = 7, .date_to = c.text};
    const std::optional<Error> err_to = reports::NormalizeAndValidateFilter(g);
    EXPECT_EQ(!err_to.has_value(), c.accepted) << "DateTo: " << c.text;
    if (err_to) {
      EXPECT_EQ(err_to->text(), "date_to must be YYYY-MM-DD");
    }
  }
}

// Records what the service hands down and answers with canned results.
class FakeRepository : public reports::CaseReportRepository {
 public:
  // The two overrides below work on the fake's own fields alone and use neither of the null
  // arguments handed to the base.
  FakeRepository() : reports::CaseReportRepository(nullptr, nullptr) {}

  // The body of an asio coroutine starts only when it is awaited, so find_calls counts requests
  // that really ran. The filter is taken by value and lives in the coroutine frame, while ctx is a
  // reference and must outlive the run.
  asio::awaitable<Result<reports::CaseListResult>> FindCases(Context& ctx,
                                                    reports::CaseReportFilter f) override {
    ++find_calls;
    last_ctx = &ctx;
    last_filter = f;
    co_return list_result;
  }

  // Writes the same last_ctx and last_filter as FindCases, so the counters are what tells which of
  // the two calls recorded them.
  asio::awaitable<Result<reports::CaseSummary>> GetSummary(Context& ctx,
                                                  reports::CaseReportFilter f) override {
    ++summary_calls;
    last_ctx = &ctx;
    last_filter = f;
    co_return summary_result;
  }

  int find_calls = 0;
  int summary_calls = 0;
  Context* last_ctx = nullptr;
  reports::CaseReportFilter last_filter;
  // Both answers start as an empty success, so a test that cares only about the recorded filter
  // need not set one. Assigning an Error turns the answer into a failure.
  Result<reports::CaseListResult> list_result = reports::CaseListResult{};
  Result<reports::CaseSummary> summary_result = reports::CaseSummary{};
};

// Turns an awaitable with a value into one without, leaving the value in `out`. It holds a
// reference, so the optional must stay alive until the loop has finished. An optional is used
// because T then needs no default constructor.
template <class T>
asio::awaitable<void> StoreResult(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

// Runs one awaitable to its end on a private event loop.
template <class T>
T Await(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  // Nothing runs yet at this point: the coroutine is queued on io and its body executes inside
  // io.run(), which returns once no work is left.
  asio::co_spawn(io, StoreResult(std::move(a), out), asio::detached);
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// GoogleTest builds a new fixture for each test, so the counters start at zero. Member order
// matters: repo is built before the service that points to it and io before the context that takes
// its executor, and destruction goes the other way round.
class ServiceTest : public ::testing::Test {
 protected:
  FakeRepository repo;
  // The service gets a plain pointer to a member of the fixture, so the fixture keeps ownership of
  // the repository.
  std::unique_ptr<reports::CaseReportService> service = reports::NewCaseReportService(&repo);
  asio::io_context io;  // only lends the context an executor
  Context ctx{io.get_executor()};
};

// Follows one filter all the way down and one result all the way back. Limit 0 becomes 20, so page
// 3 starts at (3 - 1) * 20 = 40, and the incoming offset of 5 must be gone.
TEST_F(ServiceTest, CaseListGetsTheNormalisedFilterAndReturnsTheResult) {
  reports::CaseListResult canned;
  canned.total = 41;
  canned.page = 3;
  canned.limit = 20;
  canned.rows.push_back(reports::CaseReportRow{.case_id = 5, .case_no = "C-5"});
  repo.list_result = canned;

  Result<reports::CaseListResult> r = Await(service->GetCaseList(
      ctx, {.partner_company_id = 7, .keyword = " abc ", .status = "open\n",
            .date_from = " 2024-01-05", .page = 3, .limit = 0, .offset = 5}));

  // ASSERT ends the test here on an error, since the checks below need a value to read.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().total, 41);
  EXPECT_EQ(r.value().page, 3);
  EXPECT_EQ(r.value().limit, 20);
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(r.value().rows[0].case_id, 5);
  EXPECT_EQ(r.value().rows[0].case_no, "C-5");

  EXPECT_EQ(repo.find_calls, 1);
  EXPECT_EQ(repo.summary_calls, 0);
  // Comparing addresses shows that the repository received the caller's own context and not a
  // copy.
  EXPECT_EQ(repo.last_ctx, &ctx);
  ExpectFilterEq(repo.last_filter,
                 {.partner_company_id = 7, .keyword = "abc", .status = "open",
                  .date_from = "2024-01-05", .page = 3, .limit = 20,
                  .offset = 40},
                 "list filter");
}

// A summary has no pages, so the repository must see page 1, limit 1 and offset 0 whatever came
// in. The list rules would have made limit 200 and offset 800 out of the same input. Trimming
// still applies to the text fields.
TEST_F(ServiceTest, SummaryIgnoresPaging) {
  // The four numbers differ from one another, so two fields swapped on the way back would show up.
  repo.summary_result = reports::CaseSummary{9, 4, 3, 2};

  Result<reports::CaseSummary> r = Await(service->GetSummary(
      ctx, {.partner_company_id = 7, .case_service_code = " TOW ",
            .date_to = "2024-01-05\n", .page = 5, .limit = 500, .offset = 77}));

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().total_cases, 9);
  EXPECT_EQ(r.value().completed_cases, 4);
  EXPECT_EQ(r.value().canceled_cases, 3);
  EXPECT_EQ(r.value().pending_cases, 2);

  EXPECT_EQ(repo.summary_calls, 1);
  EXPECT_EQ(repo.find_calls, 0);
  EXPECT_EQ(repo.last_ctx, &ctx);
  ExpectFilterEq(repo.last_filter,
                 {.partner_company_id = 7, .case_service_code = "TOW",
                  .date_to = "2024-01-05", .page = 1, .limit = 1, .offset = 0},
                 "summary filter");
}

// On the list path these values would drive the offset to kMax. The 0 expected here shows that the
// caller's page leaves no trace in a summary.
TEST_F(ServiceTest, SummaryOfAHugePageIsStillPageOne) {
  Result<reports::CaseSummary> r = Await(service->GetSummary(
      ctx, {.partner_company_id = 7, .page = kMax, .limit = kMax}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(repo.last_filter.page, 1);
  EXPECT_EQ(repo.last_filter.limit, 1);
  EXPECT_EQ(repo.last_filter.offset, 0);
}

// One way to fail, used for both service calls. A repo_calls of 0 says that validation stopped the
// request, and 1 says that it reached the repository and the error came from there.
struct FailureCase {
  const char* name;
  reports::CaseReportFilter filter;
  const char* repo_error;  // nullptr: the repository would succeed
  const char* want;
  int repo_calls;
};

// The row with both a bad date and a repository error proves the order: the date message wins and
// the repository is not asked. In the last two rows the wanted text equals the repository's own,
// so the service may add no prefix.
const FailureCase kFailureCases[] = {
    {"missing partner", {.partner_company_id = 0}, nullptr,
     "partner_company_id is required", 0},
    {"negative partner", {.partner_company_id = -5}, nullptr,
     "partner_company_id is required", 0},
    {"bad date_from", {.partner_company_id = 7, .date_from = "2024/01/01"},
     nullptr, "date_from must be YYYY-MM-DD", 0},
    {"bad date_to", {.partner_company_id = 7, .date_to = "2024-01-05x"}, nullptr,
     "date_to must be YYYY-MM-DD", 0},
    {"validation before the repository", {.partner_company_id = 7, .date_to = "x"},
     "never returned", "date_to must be YYYY-MM-DD", 0},
    {"repository error unchanged", {.partner_company_id = 7},
     "count cases: Error 1146 (42S02): Table 'x.service_cases' doesn't exist",
     "count cases: Error 1146 (42S02): Table 'x.service_cases' doesn't exist",
     1},
    {"cancellation unchanged", {.partner_company_id = 7}, "context canceled",
     "context canceled", 1},
};

// Each failure case through both calls of the service: `answer` is what the
// call asks the repository for, `calls` counts those asks and `others`
// counts the asks of the other call, which never come.
TEST_F(ServiceTest, FailuresOfBothCalls) {
  // The parameters `answer` and `call` are member pointers whose types differ between the list and
  // the summary, hence the generic lambda.
  const auto check = [this](const char* name, auto answer, auto call, int FakeRepository::*calls,
                            int FakeRepository::*others) {
    SCOPED_TRACE(name);
    for (const FailureCase& c : kFailureCases) {
      SCOPED_TRACE(c.name);
      // A new fake for each row keeps the counts and the stored error of one row out of the next.
      FakeRepository fake;
      if (c.repo_error) fake.*answer = Error(c.repo_error);
      // Being const, this object also requires that both calls can be made on a const service.
      const reports::CaseReportService svc(&fake);
      const auto r = Await((svc.*call)(ctx, c.filter));
      EXPECT_EQ(r.ok() ? "(no error)" : r.error().text(), c.want);
      EXPECT_EQ(fake.*calls, c.repo_calls);
      EXPECT_EQ(fake.*others, 0);
    }
  };
  check("case list", &FakeRepository::list_result, &reports::CaseReportService::GetCaseList,
        &FakeRepository::find_calls, &FakeRepository::summary_calls);
  // The two counters change places here, because for a summary it is the list query that must stay
  // unasked.
  check("summary", &FakeRepository::summary_result, &reports::CaseReportService::GetSummary,
        &FakeRepository::summary_calls, &FakeRepository::find_calls);
}

}  // namespace
}  // namespace tarvelin
