#include "reports/case_report_service.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "reports/case_dates.h"
#include "shared/whitespace.h"

namespace tarvelin::reports {

namespace {

constexpr Error::Kind kInvalid = Error::Kind::kInvalidArgument;

constexpr int64_t kDefaultPage = 1;
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 200;

// Removes white space at both ends of s in place, without allocating.
void TrimInPlace(std::string& s) {
  const std::string_view t = TrimSpace(s);
  if (t.empty()) {
    s.clear();
    return;
  }
  const size_t start = static_cast<size_t>(t.data() - s.data());
  s.resize(start + t.size());
  s.erase(0, start);
}

}  // namespace

std::optional<Error> NormalizeAndValidateFilter(CaseReportFilter& f) {
  if (f.partner_company_id <= 0) return Error("partner_company_id is required", kInvalid);

  TrimInPlace(f.keyword);
  TrimInPlace(f.status);
  TrimInPlace(f.case_service_code);
  TrimInPlace(f.date_from);
  TrimInPlace(f.date_to);

  if (f.page <= 0) f.page = kDefaultPage;
  if (f.limit <= 0) f.limit = kDefaultLimit;
  if (f.limit > kMaxLimit) f.limit = kMaxLimit;

  if (!f.date_from.empty() && !IsYmd(f.date_from)) {
    return Error("date_from must be YYYY-MM-DD", kInvalid);
  }
  if (!f.date_to.empty() && !IsYmd(f.date_to)) {
    return Error("date_to must be YYYY-MM-DD", kInvalid);
  }

  // The page has no upper bound, so the product can leave the int64 range.
  // Such a page lies past any table; the largest offset finds no rows, as
  // it should, and keeps the arithmetic defined.
  if (__builtin_mul_overflow(f.page - 1, f.limit, &f.offset)) {
    f.offset = std::numeric_limits<int64_t>::max();
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<CaseListResult>> CaseReportService::GetCaseList(
    Context& ctx, CaseReportFilter f) const {
  if (std::optional<Error> err = NormalizeAndValidateFilter(f)) {
    co_return std::move(*err);
  }
  co_return co_await repo_->FindCases(ctx, std::move(f));
}

boost::asio::awaitable<Result<CaseSummary>> CaseReportService::GetSummary(
    Context& ctx, CaseReportFilter f) const {
  if (std::optional<Error> err = NormalizeAndValidateFilter(f)) {
    co_return std::move(*err);
  }
  // The counts cover every matching case, whatever page was asked for.
  f.page = 1;
  f.limit = 1;
  f.offset = 0;
  co_return co_await repo_->GetSummary(ctx, std::move(f));
}

std::unique_ptr<CaseReportService> NewCaseReportService(CaseReportRepository* repo) {
  return std::make_unique<CaseReportService>(repo);
}

}  // namespace tarvelin::reports
