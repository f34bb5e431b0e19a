/*
 * Serves the list and the summary of cases along one path: Admit turns the query string into a
 * filter and checks the caller's access, the service is awaited, and the result goes into the
 * envelope. Whenever Admit returns false the answer is already written, so the routes just stop.
 * Errors returned by the access check or the service leave through Fail.
 */
#include "reports/case_report_handler.h"

#include "reports/envelope.h"
#include "reports/partner_access.h"
#include "reports/query.h"

namespace tarvelin::reports {

namespace asio = boost::asio;

namespace {

constexpr Error::Kind kInvalid = Error::Kind::kInvalidArgument;

// Thai for "an error occurred inside the system"; the cause stands beside it in the `error`
// member.
constexpr std::string_view kInternalError = "เกิดข้อผิดพลาดภายในระบบ";

// Reads an optional integer parameter: empty means `fallback`.
bool ReadInt(const QueryValues& q, std::string_view name, int64_t fallback, int64_t& out) {
  std::optional<std::string> v = q.Get(name);
  if (!v || v->empty()) {
    out = fallback;
    return true;
  }
  // Text that does not parse is a fault, not a reason to use the fallback.
  return ParseInt64(*v, out);
}

// The cause goes to the request log as well (front/http_message.h).
void Fail(front::Response& res, const Error& err) {
  Failure(res, 500, kInternalError, {{"error", std::string_view(err.text())}});
  res.log.cause.assign(err.text());
}

// About the bytes of a list's answer: its texts, each row's keys and
// numbers, and the envelope. Reserved at once, the answer grows in one
// allocation rather than by doubling a dozen times.
size_t AnswerBytesHint(const CaseListResult& list) {
  constexpr size_t kEnvelopeBytes = 128;
  constexpr size_t kRowBytes = 256;  // keys, quotes, separators, two numbers
  // Twenty rows with 100 bytes of text each give 128 + 20 * (256 + 100) = 7248. It is only an
  // estimate, as escaping can lengthen a text.
  size_t bytes = kEnvelopeBytes;
  for (const CaseReportRow& row : list.rows) {
    bytes += kRowBytes + row.case_no.size() + row.reported_at.size() + row.status.size() +
             row.case_service_code.size() + row.customer_name.size() + row.customer_phone.size() +
             row.vehicle_label.size() + row.partner_ref.size();
  }
  return bytes;
}

}  // namespace

std::optional<Error> ParseFilter(const front::Request& r, CaseReportFilter& f) {
  const QueryValues q(r.raw_query);

  int64_t partner = 0;
  // Missing, unparsable, zero and negative ids share one message, and it wins over a faulty page
  // or limit.
  if (std::optional<std::string> v = q.Get("partner_company_id");
      !v || !ParseInt64(*v, partner) || partner <= 0) {
    return Error("partner_company_id is required", kInvalid);
  }
  int64_t page = 0, limit = 0;
  if (!ReadInt(q, "page", 1, page)) return Error("page must be integer", kInvalid);
  if (!ReadInt(q, "limit", 20, limit)) return Error("limit must be integer", kInvalid);

  // f stays untouched until every fault is ruled out, then loses whatever it held before.
  f = CaseReportFilter{};
  f.partner_company_id = partner;
  // An absent parameter and an empty one both become empty text. Neither the form of the dates nor
  // the range of page and limit is judged here.
  f.keyword = q.Get("keyword").value_or("");
  f.status = q.Get("status").value_or("");
  f.case_service_code = q.Get("case_service_code").value_or("");
  f.date_from = q.Get("date_from").value_or("");
  f.date_to = q.Get("date_to").value_or("");
  f.page = page;
  f.limit = limit;
  f.offset = 0;
  return std::nullopt;
}

std::unique_ptr<CaseReportHandler> NewCaseReportHandler(CaseReportService* service,
                                                        const auth::TokenVerifier* verifier) {
  return std::make_unique<CaseReportHandler>(service, verifier);
}

bool CaseReportHandler::Admit(const front::Request& req, CaseReportFilter& f,
                              front::Response& res) const {
  // The filter comes first because the access check needs its partner id; an unusable query string
  // therefore gets its 400 even when the caller has no valid token.
  if (auto fault = ParseFilter(req, f)) {
    Failure(res, 400, fault->text());
    return false;
  }
  Result<Access> access = AdmitPartner(verifier_, req, f.partner_company_id, res);
  // An error here means access could not be decided, which is a 500; a refusal is an Access value
  // other than kGranted.
  if (!access) {
    Fail(res, access.error());
    return false;
  }
  return access.value() == Access::kGranted;
}

asio::awaitable<void> CaseReportHandler::List(front::Request& req, front::Response& res) const {
  CaseReportFilter f;
  if (!Admit(req, f, res)) co_return;
  Result<CaseListResult> r = co_await service_->GetCaseList(*req.ctx, std::move(f));
  if (!r) {
    Fail(res, r.error());
    co_return;
  }
  // r owns the rows and shares the arena their texts point into. It lives until the coroutine
  // ends, so the pointer to the rows holds while the answer is written.
  const CaseListResult& list = r.value();
  res.body.reserve(AnswerBytesHint(list));
  Success(
      res, "success",
      {{"total", list.total}, {"page", list.page}, {"limit", list.limit}, {"rows", &list.rows}});
}

asio::awaitable<void> CaseReportHandler::Summary(front::Request& req, front::Response& res) const {
  CaseReportFilter f;
  // Admit reads the whole filter for both routes, so a page or limit that is not an integer is
  // refused here as well.
  if (!Admit(req, f, res)) co_return;
  Result<CaseSummary> r = co_await service_->GetSummary(*req.ctx, std::move(f));
  if (!r) {
    Fail(res, r.error());
    co_return;
  }
  Success(res, "success", {{"data", &r.value()}});
}

}  // namespace tarvelin::reports
