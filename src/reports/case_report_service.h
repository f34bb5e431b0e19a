#pragma once
// The rules for a case filter: which filter is acceptable, how its texts are
// cleaned, paging defaults and bounds, the date form and the page's offset.
// Shared by all requests after start-up; holds only the repository.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "reports/case_dates.h"
#include "reports/case_report.h"
#include "reports/case_report_repository.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin::reports {

class CaseReportService {
 public:
  explicit CaseReportService(CaseReportRepository* repo) : repo_(repo) {}

  boost::asio::awaitable<Result<CaseListResult>> GetCaseList(Context& ctx,
                                                             CaseReportFilter f) const;
  boost::asio::awaitable<Result<CaseSummary>> GetSummary(Context& ctx, CaseReportFilter f) const;

 private:
  CaseReportRepository* const repo_;
};

std::unique_ptr<CaseReportService> NewCaseReportService(CaseReportRepository* repo);

// Normalises f in place; on failure the steps before the failing check stay
// applied and the caller discards the filter.
std::optional<Error> NormalizeAndValidateFilter(CaseReportFilter& f);

}  // namespace tarvelin::reports
