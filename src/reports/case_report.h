#pragma once
// The plain records that carry case-report data between the layers: the
// endpoint fills the filter, the service normalises it, the repository reads
// it and builds the results, and the results write themselves as JSON.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_writer.h"
#include "shared/text_arena.h"

namespace tarvelin::reports {

// Which cases, which page. Texts are byte strings and need not be UTF-8.
struct CaseReportFilter {
  int64_t partner_company_id = 0;
  std::string keyword;
  std::string status;
  std::string case_service_code;
  std::string date_from;  // "YYYY-MM-DD" or empty
  std::string date_to;    // "YYYY-MM-DD" or empty
  int64_t page = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};

// One case of a list, in the field order of its JSON form. The texts are
// views: whoever makes a row keeps their bytes alive (a page read from the
// database keeps them in its CaseListResult's arena).
struct CaseReportRow {
  int64_t case_id = 0;
  std::string_view case_no;
  std::string_view reported_at;  // "YYYY-MM-DD HH:MM:SS", formatted by the server
  std::string_view status;
  std::string_view case_service_code;
  std::string_view customer_name;
  std::string_view customer_phone;
  std::string_view vehicle_label;
  std::string_view partner_ref;
};

// One page of cases with the count of all matching cases.
struct CaseListResult {
  int64_t total = 0;
  int64_t page = 0;
  int64_t limit = 0;
  std::vector<CaseReportRow> rows;
  // The rows' texts, in a few blocks rather than a string per field; shared
  // by copies of the result, so that their rows stay valid too.
  std::shared_ptr<const TextArena> texts;
};

// Four counters over the matching cases.
struct CaseSummary {
  int64_t total_cases = 0;
  int64_t completed_cases = 0;
  int64_t canceled_cases = 0;
  int64_t pending_cases = 0;
};

// The JSON text of a result: members in field order, under their column names.
void WriteJson(JsonWriter& w, const CaseReportRow& row);
void WriteJson(JsonWriter& w, const std::vector<CaseReportRow>& rows);
void WriteJson(JsonWriter& w, const CaseSummary& summary);

}  // namespace tarvelin::reports
