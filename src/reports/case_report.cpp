/*
 * Writes rows and summaries as JSON into a writer the caller supplies, so that a row's object
 * nests in the list's array and either can sit inside a larger answer.
 */
#include "reports/case_report.h"

namespace tarvelin::reports {

// Keys are spelled out by hand: a field added to CaseReportRow stays out of the answer until it is
// written here too.
void WriteJson(JsonWriter& w, const CaseReportRow& r) {
  w.BeginObject();
  w.Key("case_id");
  w.Int(r.case_id);
  w.Key("case_no");
  w.String(r.case_no);
  w.Key("reported_at");
  w.String(r.reported_at);
  w.Key("status");
  w.String(r.status);
  w.Key("case_service_code");
  w.String(r.case_service_code);
  w.Key("customer_name");
  w.String(r.customer_name);
  w.Key("customer_phone");
  w.String(r.customer_phone);
  w.Key("vehicle_label");
  w.String(r.vehicle_label);
  w.Key("partner_ref");
  w.String(r.partner_ref);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const std::vector<CaseReportRow>& rows) {
  w.BeginArray();
  for (const CaseReportRow& r : rows) WriteJson(w, r);
  w.EndArray();
}

void WriteJson(JsonWriter& w, const CaseSummary& s) {
  w.BeginObject();
  w.Key("total_cases");
  w.Int(s.total_cases);
  w.Key("completed_cases");
  w.Int(s.completed_cases);
  w.Key("canceled_cases");
  w.Int(s.canceled_cases);
  w.Key("pending_cases");
  w.Int(s.pending_cases);
  w.EndObject();
}

}  // namespace tarvelin::reports
