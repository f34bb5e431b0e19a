#pragma once
// The two case-report routes: read the query string into a filter, ask the
// service, answer with the JSON envelope (200, 400 for an unusable query
// string, 500 for every later failure). Shared by all requests after
// start-up; holds only the service.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "reports/case_report.h"
#include "front/http_message.h"
#include "reports/case_report_service.h"

namespace tarvelin {

// A fault in the query string; its text goes to the client unchanged.
class badRequestError {
 public:
  explicit badRequestError(std::string msg) : msg(std::move(msg)) {}
  const std::string& Error() const { return msg; }

 private:
  std::string msg;
};

badRequestError errBadRequest(std::string msg);

// Fills f from the request's query string, or returns the first fault.
std::optional<badRequestError> parseFilter(const Request& r, CaseReportFilter& f);

class CaseReportHandler {
 public:
  explicit CaseReportHandler(CaseReportService* service) : Service(service) {}

  boost::asio::awaitable<void> List(Request& req, Response& res) const;
  boost::asio::awaitable<void> Summary(Request& req, Response& res) const;

  CaseReportService* const Service;
};

std::unique_ptr<CaseReportHandler> NewCaseReportHandler(CaseReportService* service);

}  // namespace tarvelin
