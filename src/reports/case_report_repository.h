#pragma once
// The only code that talks SQL: turns a normalised CaseReportFilter into
// prepared statements on service_cases and reads the results. Read-only.
// Shared by all requests after start-up; it holds nothing but the pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/arg.h"
#include "reports/case_report.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin {

namespace database {
class Pool;
}

// A condition over service_cases and its bound values, one per placeholder,
// in placeholder order.
struct WherePart {
  std::string condition;
  std::vector<database::Arg> args;
};

WherePart BuildWhere(const CaseReportFilter& f);
std::vector<database::Arg> CloneArgs(const std::vector<database::Arg>& args);

// The statement texts, exposed for tests.
std::string CountSql(const std::string& condition);
std::string PageSql(const std::string& condition);

class CaseReportRepository {
 public:
  explicit CaseReportRepository(database::Pool* pool) : db_(pool) {}
  virtual ~CaseReportRepository() = default;

  virtual boost::asio::awaitable<Result<CaseListResult>> FindCases(
      Context& ctx, const CaseReportFilter& f);
  virtual boost::asio::awaitable<Result<CaseSummary>> GetSummary(
      Context& ctx, const CaseReportFilter& f);

 private:
  database::Pool* const db_;
};

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool);

}  // namespace tarvelin
