#pragma once
// The statement texts on service_cases: the condition a filter makes, with
// its bound values, and the count, page and summary statements around it.
// Pure functions of their arguments; the repository words every statement
// through them, and tests read the texts they make.

#include <string>
#include <string_view>
#include <vector>

#include "database/arg.h"
#include "reports/case_report.h"
#include "reports/table_shape.h"

namespace tarvelin::reports {

// A condition over service_cases and its bound values, one per placeholder,
// in placeholder order.
struct WherePart {
  std::string condition;
  std::vector<database::Arg> args;
};

// `keyword_storage`, when it is the filter's own keyword string, is taken to
// build the LIKE pattern in, which spares a copy of a long keyword; the
// filter's keyword is then left empty.
WherePart BuildWhere(const CaseReportFilter& f, SqlForm form,
                     std::string* keyword_storage = nullptr);
std::vector<database::Arg> CloneArgs(const std::vector<database::Arg>& args);

// The indexed summary binds "completed" and "canceled" before the
// condition's values. `index_hint` is empty or an IndexHint.
std::string CountSql(const std::string& condition, std::string_view index_hint = {});
// `ids_first` (kIndexed only, and only where case_id is unique): the page's
// ids come first from the index alone, then only their rows are read, which
// spares an OFFSET of thousands as many row reads. `total_sql` (kIndexed
// only): when not empty, the condition's CountSql, whose answer every row
// then carries as a tenth column "total"; the count's values are bound
// before the page's.
std::string PageSql(const std::string& condition, SqlForm form, bool ids_first = false,
                    std::string_view total_sql = {});
std::string SummarySql(const std::string& condition);

// The statement that the readiness check prepares and never runs: a list
// page's, which names every column the reports read, so that its prepare
// fails as theirs would for a table, a column or a privilege that is
// missing.
std::string ReadinessSql();

// " FORCE INDEX (`a`, `b`)" for the named indexes, each name quoted; empty
// for none.
std::string IndexHint(const std::vector<std::string>& indexes);

}  // namespace tarvelin::reports
