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

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

void ExpectFilterEq(const CaseReportFilter& got, const CaseReportFilter& want,
                    const std::string& where) {
  EXPECT_EQ(got.PartnerCompanyID, want.PartnerCompanyID) << where;
  EXPECT_EQ(got.Keyword, want.Keyword) << where;
  EXPECT_EQ(got.Status, want.Status) << where;
  EXPECT_EQ(got.CaseServiceCode, want.CaseServiceCode) << where;
  EXPECT_EQ(got.DateFrom, want.DateFrom) << where;
  EXPECT_EQ(got.DateTo, want.DateTo) << where;
  EXPECT_EQ(got.Page, want.Page) << where;
  EXPECT_EQ(got.Limit, want.Limit) << where;
  EXPECT_EQ(got.Offset, want.Offset) << where;
}

struct NormalizeCase {
  const char* name;
  CaseReportFilter in;
  const char* error;  // nullptr on success
  CaseReportFilter want;  // the filter afterwards, on failure too
};

// Unicode white space in UTF-8.
const std::string kNbsp = "\xC2\xA0";         // U+00A0
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000

const NormalizeCase kNormalizeCases[] = {
    {"defaults", {.PartnerCompanyID = 7}, nullptr,
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 20, .Offset = 0}},
    {"page 0 and limit 0", {.PartnerCompanyID = 7, .Page = 0, .Limit = 0},
     nullptr, {.PartnerCompanyID = 7, .Page = 1, .Limit = 20, .Offset = 0}},
    {"negative page and limit", {.PartnerCompanyID = 7, .Page = -3, .Limit = -1},
     nullptr, {.PartnerCompanyID = 7, .Page = 1, .Limit = 20, .Offset = 0}},
    {"smallest page and limit",
     {.PartnerCompanyID = 7, .Page = kMin, .Limit = kMin}, nullptr,
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 20, .Offset = 0}},
    {"limit 201", {.PartnerCompanyID = 7, .Page = 1, .Limit = 201}, nullptr,
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 200, .Offset = 0}},
    {"limit 5000", {.PartnerCompanyID = 7, .Page = 2, .Limit = 5000}, nullptr,
     {.PartnerCompanyID = 7, .Page = 2, .Limit = 200, .Offset = 200}},
    {"limit 200 stays", {.PartnerCompanyID = 7, .Page = 1, .Limit = 200}, nullptr,
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 200, .Offset = 0}},
    {"limit 1 stays", {.PartnerCompanyID = 7, .Page = 4, .Limit = 1}, nullptr,
     {.PartnerCompanyID = 7, .Page = 4, .Limit = 1, .Offset = 3}},
    {"offset of page 3", {.PartnerCompanyID = 7, .Page = 3, .Limit = 50}, nullptr,
     {.PartnerCompanyID = 7, .Page = 3, .Limit = 50, .Offset = 100}},
    {"incoming offset replaced",
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 10, .Offset = 99}, nullptr,
     {.PartnerCompanyID = 7, .Page = 1, .Limit = 10, .Offset = 0}},
    {"largest partner", {.PartnerCompanyID = kMax}, nullptr,
     {.PartnerCompanyID = kMax, .Page = 1, .Limit = 20, .Offset = 0}},
    {"largest page with limit 1", {.PartnerCompanyID = 7, .Page = kMax, .Limit = 1},
     nullptr,
     {.PartnerCompanyID = 7, .Page = kMax, .Limit = 1, .Offset = kMax - 1}},
    {"largest offset that fits",
     {.PartnerCompanyID = 7, .Page = kMax / 200 + 1, .Limit = 200}, nullptr,
     {.PartnerCompanyID = 7, .Page = kMax / 200 + 1, .Limit = 200,
      .Offset = kMax / 200 * 200}},
    {"offset overflow saturates",
     {.PartnerCompanyID = 7, .Page = kMax / 200 + 2, .Limit = 200}, nullptr,
     {.PartnerCompanyID = 7, .Page = kMax / 200 + 2, .Limit = 200,
      .Offset = kMax}},
    {"largest page saturates", {.PartnerCompanyID = 7, .Page = kMax, .Limit = 0},
     nullptr,
     {.PartnerCompanyID = 7, .Page = kMax, .Limit = 20, .Offset = kMax}},
    {"texts trimmed",
     {.PartnerCompanyID = 7,
      .Keyword = " \t a  b \r\n",
      .Status = kNbsp + "open" + kIdeoSpace,
      .CaseServiceCode = "\xE2\x80\xA8TOW\xC2\x85",
      .DateFrom = " 2024-01-05 ",
      .DateTo = "2024-01-05\n"},
     nullptr,
     {.PartnerCompanyID = 7,
      .Keyword = "a  b",
      .Status = "open",
      .CaseServiceCode = "TOW",
      .DateFrom = "2024-01-05",
      .DateTo = "2024-01-05",
      .Page = 1,
      .Limit = 20}},
    {"blank texts become empty",
     {.PartnerCompanyID = 7, .Keyword = "   ", .Status = "\t",
      .CaseServiceCode = kIdeoSpace, .DateFrom = " \n ", .DateTo = kNbsp},
     nullptr, {.PartnerCompanyID = 7, .Page = 1, .Limit = 20}},
    {"invalid UTF-8 is no white space",
     {.PartnerCompanyID = 7, .Keyword = "\xFF a \xFF"}, nullptr,
     {.PartnerCompanyID = 7, .Keyword = "\xFF a \xFF", .Page = 1, .Limit = 20}},
    {"calendar is not checked",
     {.PartnerCompanyID = 7, .DateFrom = "2024-13-45", .DateTo = "0000-00-00"},
     nullptr,
     {.PartnerCompanyID = 7, .DateFrom = "2024-13-45", .DateTo = "0000-00-00",
      .Page = 1, .Limit = 20}},
    {"from after to passes",
     {.PartnerCompanyID = 7, .DateFrom = "2024-12-31", .DateTo = "2024-01-01"},
     nullptr,
     {.PartnerCompanyID = 7, .DateFrom = "2024-12-31", .DateTo = "2024-01-01",
      .Page = 1, .Limit = 20}},

    // Failures: the steps before the failing check stay applied and the
    // offset keeps its incoming value.
    {"partner 0 leaves the filter untouched",
     {.PartnerCompanyID = 0, .Keyword = " k ", .DateFrom = "bad", .Page = 0,
      .Offset = 9},
     "partner_company_id is required",
     {.PartnerCompanyID = 0, .Keyword = " k ", .DateFrom = "bad", .Page = 0,
      .Offset = 9}},
    {"negative partner",
     {.PartnerCompanyID = -5, .Status = " s "},
     "partner_company_id is required",
     {.PartnerCompanyID = -5, .Status = " s "}},
    {"smallest partner", {.PartnerCompanyID = kMin},
     "partner_company_id is required", {.PartnerCompanyID = kMin}},
    {"bad date_from after trimming and paging",
     {.PartnerCompanyID = 7, .Keyword = " k ", .DateFrom = " 2024/01/05 ",
      .Page = 0, .Limit = 900, .Offset = 9},
     "date_from must be YYYY-MM-DD",
     {.PartnerCompanyID = 7, .Keyword = "k", .DateFrom = "2024/01/05",
      .Page = 1, .Limit = 200, .Offset = 9}},
    {"both dates bad reports date_from",
     {.PartnerCompanyID = 7, .DateFrom = "x", .DateTo = "y"},
     "date_from must be YYYY-MM-DD",
     {.PartnerCompanyID = 7, .DateFrom = "x", .DateTo = "y", .Page = 1,
      .Limit = 20}},
    {"bad date_to",
     {.PartnerCompanyID = 7, .DateFrom = "2024-01-05", .DateTo = "2024-1-5 "},
     "date_to must be YYYY-MM-DD",
     {.PartnerCompanyID = 7, .DateFrom = "2024-01-05", .DateTo = "2024-1-5",
      .Page = 1, .Limit = 20}},
};

TEST(NormalizeFilterTest, Table) {
  for (const NormalizeCase& c : kNormalizeCases) {
    CaseReportFilter f = c.in;
    const std::optional<Error> err = normalizeAndValidateFilter(f);
    if (c.error == nullptr) {
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->text();
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(err->text(), c.error) << c.name;
    }
    ExpectFilterEq(f, c.want, c.name);
  }
}

struct DateCase {
  const char* text;
  bool accepted;  // as DateFrom or DateTo of a filter, after trimming
  bool ymd;       // isYMD on the text itself
};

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
    EXPECT_EQ(isYMD(c.text), c.ymd) << "isYMD: " << c.text;
    CaseReportFilter f{.PartnerCompanyID = 7, .DateFrom = c.text};
    const std::optional<Error> err = normalizeAndValidateFilter(f);
    EXPECT_EQ(!err.has_value(), c.accepted) << "DateFrom: " << c.text;
    CaseReportFilter g{.PartnerCompanyID = 7, .DateTo = c.text};
    const std::optional<Error> err_to = normalizeAndValidateFilter(g);
    EXPECT_EQ(!err_to.has_value(), c.accepted) << "DateTo: " << c.text;
    if (err_to) {
      EXPECT_EQ(err_to->text(), "date_to must be YYYY-MM-DD");
    }
  }
}

// Records what the service hands down and answers with canned results.
class FakeRepository : public CaseReportRepository {
 public:
  FakeRepository() : CaseReportRepository(nullptr) {}

  asio::awaitable<Result<CaseListResult>> FindCases(
      Context& ctx, const CaseReportFilter& f) override {
    ++find_calls;
    last_ctx = &ctx;
    last_filter = f;
    co_return list_result;
  }

  asio::awaitable<Result<CaseSummary>> GetSummary(
      Context& ctx, const CaseReportFilter& f) override {
    ++summary_calls;
    last_ctx = &ctx;
    last_filter = f;
    co_return summary_result;
  }

  int find_calls = 0;
  int summary_calls = 0;
  Context* last_ctx = nullptr;
  CaseReportFilter last_filter;
  Result<CaseListResult> list_result = CaseListResult{};
  Result<CaseSummary> summary_result = CaseSummary{};
};

template <class T>
asio::awaitable<void> StoreResult(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

// Runs one awaitable to its end on a private event loop.
template <class T>
T Await(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, StoreResult(std::move(a), out), asio::detached);
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

class ServiceTest : public ::testing::Test {
 protected:
  FakeRepository repo;
  std::unique_ptr<CaseReportService> service = NewCaseReportService(&repo);
  asio::io_context io;  // only lends the context an executor
  Context ctx{io.get_executor()};
};

TEST_F(ServiceTest, NewStoresTheRepository) {
  EXPECT_EQ(service->Repo, &repo);
}

TEST_F(ServiceTest, CaseListGetsTheNormalisedFilterAndReturnsTheResult) {
  CaseListResult canned;
  canned.Total = 41;
  canned.Page = 3;
  canned.Limit = 20;
  canned.Rows.push_back(CaseReportRow{.CaseID = 5, .CaseNo = "C-5"});
  repo.list_result = canned;

  Result<CaseListResult> r = Await(service->GetCaseList(
      ctx, {.PartnerCompanyID = 7, .Keyword = " abc ", .Status = "open\n",
            .DateFrom = " 2024-01-05", .Page = 3, .Limit = 0, .Offset = 5}));

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().Total, 41);
  EXPECT_EQ(r.value().Page, 3);
  EXPECT_EQ(r.value().Limit, 20);
  ASSERT_EQ(r.value().Rows.size(), 1u);
  EXPECT_EQ(r.value().Rows[0].CaseID, 5);
  EXPECT_EQ(r.value().Rows[0].CaseNo, "C-5");

  EXPECT_EQ(repo.find_calls, 1);
  EXPECT_EQ(repo.summary_calls, 0);
  EXPECT_EQ(repo.last_ctx, &ctx);
  ExpectFilterEq(repo.last_filter,
                 {.PartnerCompanyID = 7, .Keyword = "abc", .Status = "open",
                  .DateFrom = "2024-01-05", .Page = 3, .Limit = 20,
                  .Offset = 40},
                 "list filter");
}

TEST_F(ServiceTest, SummaryIgnoresPaging) {
  repo.summary_result = CaseSummary{9, 4, 3, 2};

  Result<CaseSummary> r = Await(service->GetSummary(
      ctx, {.PartnerCompanyID = 7, .CaseServiceCode = " TOW ",
            .DateTo = "2024-01-05\n", .Page = 5, .Limit = 500, .Offset = 77}));

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().TotalCases, 9);
  EXPECT_EQ(r.value().CompletedCases, 4);
  EXPECT_EQ(r.value().CanceledCases, 3);
  EXPECT_EQ(r.value().PendingCases, 2);

  EXPECT_EQ(repo.summary_calls, 1);
  EXPECT_EQ(repo.find_calls, 0);
  EXPECT_EQ(repo.last_ctx, &ctx);
  ExpectFilterEq(repo.last_filter,
                 {.PartnerCompanyID = 7, .CaseServiceCode = "TOW",
                  .DateTo = "2024-01-05", .Page = 1, .Limit = 1, .Offset = 0},
                 "summary filter");
}

TEST_F(ServiceTest, SummaryOfAHugePageIsStillPageOne) {
  Result<CaseSummary> r = Await(service->GetSummary(
      ctx, {.PartnerCompanyID = 7, .Page = kMax, .Limit = kMax}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(repo.last_filter.Page, 1);
  EXPECT_EQ(repo.last_filter.Limit, 1);
  EXPECT_EQ(repo.last_filter.Offset, 0);
}

struct FailureCase {
  const char* name;
  CaseReportFilter filter;
  const char* repo_error;  // nullptr: the repository would succeed
  const char* want;
  int repo_calls;
};

const FailureCase kFailureCases[] = {
    {"missing partner", {.PartnerCompanyID = 0}, nullptr,
     "partner_company_id is required", 0},
    {"negative partner", {.PartnerCompanyID = -5}, nullptr,
     "partner_company_id is required", 0},
    {"bad date_from", {.PartnerCompanyID = 7, .DateFrom = "2024/01/01"},
     nullptr, "date_from must be YYYY-MM-DD", 0},
    {"bad date_to", {.PartnerCompanyID = 7, .DateTo = "2024-01-05x"}, nullptr,
     "date_to must be YYYY-MM-DD", 0},
    {"validation before the repository", {.PartnerCompanyID = 7, .DateTo = "x"},
     "never returned", "date_to must be YYYY-MM-DD", 0},
    {"repository error unchanged", {.PartnerCompanyID = 7},
     "count cases: Error 1146 (42S02): Table 'x.service_cases' doesn't exist",
     "count cases: Error 1146 (42S02): Table 'x.service_cases' doesn't exist",
     1},
    {"cancellation unchanged", {.PartnerCompanyID = 7}, "context canceled",
     "context canceled", 1},
};

TEST_F(ServiceTest, CaseListFailures) {
  for (const FailureCase& c : kFailureCases) {
    FakeRepository fake;
    if (c.repo_error) fake.list_result = Error(c.repo_error);
    CaseReportService svc(&fake);
    Result<CaseListResult> r = Await(svc.GetCaseList(ctx, c.filter));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(fake.find_calls, c.repo_calls) << c.name;
    EXPECT_EQ(fake.summary_calls, 0) << c.name;
  }
}

TEST_F(ServiceTest, SummaryFailures) {
  for (const FailureCase& c : kFailureCases) {
    FakeRepository fake;
    if (c.repo_error) fake.summary_result = Error(c.repo_error);
    CaseReportService svc(&fake);
    Result<CaseSummary> r = Await(svc.GetSummary(ctx, c.filter));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(fake.summary_calls, c.repo_calls) << c.name;
    EXPECT_EQ(fake.find_calls, 0) << c.name;
  }
}

}  // namespace
}  // namespace tarvelin
