#include "reports/envelope.h"

#include <string>

#include "shared/json_writer.h"

namespace tarvelin::response {

namespace {

constexpr std::string_view kContentType = "application/json; charset=utf-8";

// Room for a number with its sign, used for size estimates.
constexpr size_t kIntWidth = 20;

// Bytes of member names, quotes, colons, commas and braces of one record.
constexpr size_t kRowFrame =
    sizeof(R"({"case_id":,"case_no":"","reported_at":"","status":"",)"
           R"("case_service_code":"","customer_name":"","customer_phone":"",)"
           R"("vehicle_label":"","partner_ref":""})") - 1;
constexpr size_t kSummaryFrame =
    sizeof(R"({"total_cases":,"completed_cases":,"canceled_cases":,)"
           R"("pending_cases":})") - 1;

void WriteRow(JsonWriter& w, const CaseReportRow& r) {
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

void WriteSummary(JsonWriter& w, const CaseSummary& s) {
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

void WriteValue(JsonWriter& w, const Value& v) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(int64_t n) const { w.Int(n); }
    void operator()(std::string_view s) const { w.String(s); }
    void operator()(const CaseSummary* s) const {
      if (s == nullptr) {
        w.Null();
      } else {
        WriteSummary(w, *s);
      }
    }
    void operator()(const std::vector<CaseReportRow>* rows) const {
      if (rows == nullptr) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const CaseReportRow& r : *rows) WriteRow(w, r);
      w.EndArray();
    }
  };
  std::visit(Visitor{w}, v);
}

// The unescaped size of v's text; escapes are covered by the caller's slack.
size_t EstimateSize(const Value& v) {
  struct Visitor {
    size_t operator()(std::nullptr_t) const { return 4; }
    size_t operator()(bool) const { return 5; }
    size_t operator()(int64_t) const { return kIntWidth; }
    size_t operator()(std::string_view s) const { return s.size() + 2; }
    size_t operator()(const CaseSummary*) const {
      return kSummaryFrame + 4 * kIntWidth;
    }
    size_t operator()(const std::vector<CaseReportRow>* rows) const {
      if (rows == nullptr) return 4;
      size_t n = 2 + rows->size() * (kRowFrame + 1 + kIntWidth);
      for (const CaseReportRow& r : *rows) {
        n += r.case_no.size() + r.reported_at.size() + r.status.size() +
             r.case_service_code.size() + r.customer_name.size() +
             r.customer_phone.size() + r.vehicle_label.size() +
             r.partner_ref.size();
      }
      return n;
    }
  };
  return std::visit(Visitor{}, v);
}

Envelope MakeEnvelope(bool ok, std::string_view message, Extra extra) {
  Envelope e;
  e.Put("ok", ok);
  e.Put("message", message);
  for (const auto& [key, value] : extra) e.Put(key, value);
  return e;
}

}  // namespace

void Envelope::Put(std::string_view key, Value value) {
  for (size_t i = 0; i < size_; ++i) {
    if (members_[i].first == key) {
      members_[i].second = value;
      return;
    }
  }
  if (size_ == kMaxMembers) {
    overflowed_ = true;
    return;
  }
  members_[size_++] = Member(key, value);
}

void WriteJson(Response& w, unsigned status, const Envelope& payload) {
  w.Set("Content-Type", kContentType);
  w.status = status;
  w.body.clear();
  if (payload.overflowed()) return;

  // Members in bytewise key order; string_view compares as unsigned bytes.
  std::array<const Envelope::Member*, Envelope::kMaxMembers> order;
  size_t estimate = 3;  // braces and the closing line feed
  for (size_t i = 0; i < payload.size(); ++i) {
    order[i] = &payload[i];
    estimate += payload[i].first.size() + 4 + EstimateSize(payload[i].second);
  }
  // Insertion sort: at most a handful of members.
  for (size_t i = 1; i < payload.size(); ++i) {
    const Envelope::Member* m = order[i];
    size_t j = i;
    for (; j > 0 && m->first < order[j - 1]->first; --j) order[j] = order[j - 1];
    order[j] = m;
  }

  // Slack for escapes, so that one answer stays one buffer.
  w.body.reserve(estimate + estimate / 16 + 16);
  JsonWriter out(w.body);
  out.BeginObject();
  for (size_t i = 0; i < payload.size(); ++i) {
    out.Key(order[i]->first);
    WriteValue(out, order[i]->second);
  }
  out.EndObject();
  w.body.push_back('\n');
}

void Success(Response& w, std::string_view message, Extra extra) {
  WriteJson(w, 200, MakeEnvelope(true, message, extra));
}

void Failure(Response& w, unsigned status, std::string_view message,
           Extra extra) {
  WriteJson(w, status, MakeEnvelope(false, message, extra));
}

}  // namespace tarvelin::response
