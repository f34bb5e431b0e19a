#pragma once
// The two case-report routes: read the query string into a filter, ask the
// service, answer with the JSON envelope (200, 400 for an unusable query
// string, 500 for every later failure). Shared by all requests after
// start-up; holds only the service.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "front/http_message.h"
#include "reports/case_report.h"
#include "reports/case_report_service.h"

namespace tarvelin::reports {

// Fills f from the request's query string, or returns the first fault; its
// text goes to the client unchanged.
std::optional<Error> ParseFilter(const front::Request& r, CaseReportFilter& f);

class CaseReportHandler {
 public:
  explicit CaseReportHandler(CaseReportService* service) : service_(service) {}

  boost::asio::awaitable<void> List(front::Request& req, front::Response& res) const;
  boost::asio::awaitable<void> Summary(front::Request& req, front::Response& res) const;

 private:
  CaseReportService* const service_;
};

std::unique_ptr<CaseReportHandler> NewCaseReportHandler(CaseReportService* service);

}  // namespace tarvelin::reports
