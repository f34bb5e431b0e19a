#pragma once
// The two case-report routes: read the query string into a filter, check
// the caller may read the partner when bearer tokens are on
// (partner_access.h), ask the service, answer with the JSON envelope (200,
// 400 for an unusable query string, 401 or 403 from the guard, 500 for
// every later failure). Shared by all requests after start-up; holds only
// the service and the verifier.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/token_verifier.h"
#include "front/http_message.h"
#include "reports/case_report.h"
#include "reports/case_report_service.h"

namespace tarvelin::reports {

// Fills f from the request's query string, or returns the first fault; its
// text goes to the client unchanged.
std::optional<Error> ParseFilter(const front::Request& r, CaseReportFilter& f);

class CaseReportHandler {
 public:
  // A null verifier leaves the routes open to every caller.
  CaseReportHandler(CaseReportService* service, const auth::TokenVerifier* verifier)
      : service_(service), verifier_(verifier) {}

  boost::asio::awaitable<void> List(front::Request& req, front::Response& res) const;
  boost::asio::awaitable<void> Summary(front::Request& req, front::Response& res) const;

 private:
  // Reads the filter and guards the partner; false once the answer (400,
  // 401, 403 or 500) is written.
  bool Admit(const front::Request& req, CaseReportFilter& f, front::Response& res) const;

  CaseReportService* const service_;
  const auth::TokenVerifier* const verifier_;
};

std::unique_ptr<CaseReportHandler> NewCaseReportHandler(
    CaseReportService* service, const auth::TokenVerifier* verifier = nullptr);

}  // namespace tarvelin::reports
