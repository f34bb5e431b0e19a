#pragma once
// The plain records that carry case-report data between the layers. They have
// no behaviour; the endpoint fills the filter, the service normalises it, the
// repository reads it and builds the results.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelin {

// Which cases, which page. Texts are byte strings and need not be UTF-8.
struct CaseReportFilter {
  int64_t PartnerCompanyID = 0;
  std::string Keyword;
  std::string Status;
  std::string CaseServiceCode;
  std::string DateFrom;  // "YYYY-MM-DD" or empty
  std::string DateTo;    // "YYYY-MM-DD" or empty
  int64_t Page = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// One case of a list, in the field order of its JSON form.
struct CaseReportRow {
  int64_t CaseID = 0;
  std::string CaseNo;
  std::string ReportedAt;  // "YYYY-MM-DD HH:MM:SS", formatted by the server
  std::string Status;
  std::string CaseServiceCode;
  std::string CustomerName;
  std::string CustomerPhone;
  std::string VehicleLabel;
  std::string PartnerRef;
};

// One page of cases with the count of all matching cases.
struct CaseListResult {
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Limit = 0;
  std::vector<CaseReportRow> Rows;
};

// Four counters over the matching cases.
struct CaseSummary {
  int64_t TotalCases = 0;
  int64_t CompletedCases = 0;
  int64_t CanceledCases = 0;
  int64_t PendingCases = 0;
};

}  // namespace tarvelin
