#include "reports/case_sql.h"

#include "reports/case_dates.h"
#include "shared/whitespace.h"

namespace tarvelin::reports {

namespace {

constexpr std::string_view kKeywordGroup =
    "(\n"
    "\t\t\tcase_no LIKE ?\n"
    "\t\t\tOR customer_name LIKE ?\n"
    "\t\t\tOR customer_phone LIKE ?\n"
    "\t\t\tOR vehicle_label LIKE ?\n"
    "\t\t\tOR partner_ref LIKE ?\n"
    "\t\t)";

constexpr std::string_view kCountTable = "SELECT COUNT(*) FROM service_cases";

constexpr std::string_view kPageColumns =
    "\n\t\tSELECT\n"
    "\t\t\tcase_id,\n"
    "\t\t\tcase_no,\n"
    "\t\t\tDATE_FORMAT(reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tstatus,\n"
    "\t\t\tcase_service_code,\n"
    "\t\t\tcustomer_name,\n"
    "\t\t\tcustomer_phone,\n"
    "\t\t\tvehicle_label,\n"
    "\t\t\tpartner_ref";

constexpr std::string_view kPageFrom =
    "\n"
    "\t\tFROM service_cases\n"
    "\t\tWHERE ";

constexpr std::string_view kPageTail =
    "\n\t\tORDER BY reported_at DESC, case_id DESC\n"
    "\t\tLIMIT ? OFFSET ?\n\t";

// Orders by the column, not the formatted alias, so the index gives the order.
constexpr std::string_view kIndexedPageTail =
    "\n\t\tORDER BY service_cases.reported_at DESC, case_id DESC\n"
    "\t\tLIMIT ? OFFSET ?\n\t";

// The same page with its ids picked first: the subquery walks the index
// past the offset without reading rows, and only the page's rows are read.
// Exact while case_id is unique.
constexpr std::string_view kIdsFirstPageColumns =
    "\n\t\tSELECT\n"
    "\t\t\tc.case_id,\n"
    "\t\t\tc.case_no,\n"
    "\t\t\tDATE_FORMAT(c.reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tc.status,\n"
    "\t\t\tc.case_service_code,\n"
    "\t\t\tc.customer_name,\n"
    "\t\t\tc.customer_phone,\n"
    "\t\t\tc.vehicle_label,\n"
    "\t\t\tc.partner_ref";

constexpr std::string_view kIdsFirstPageFrom =
    "\n"
    "\t\tFROM (\n"
    "\t\t\tSELECT case_id FROM service_cases\n"
    "\t\t\tWHERE ";

// The tenth column of a page that carries its total: an uncorrelated
// subquery, which the server runs once per execution.
constexpr std::string_view kTotalHead = ",\n\t\t\t(";
constexpr std::string_view kTotalTail = ") AS total";

constexpr std::string_view kIdsFirstPageTail =
    "\n\t\t\tORDER BY reported_at DESC, case_id DESC\n"
    "\t\t\tLIMIT ? OFFSET ?\n"
    "\t\t) AS page\n"
    "\t\tJOIN service_cases AS c ON c.case_id = page.case_id\n"
    "\t\tORDER BY c.reported_at DESC, c.case_id DESC\n\t";

constexpr std::string_view kSummaryHead =
    "SELECT COUNT(*), COUNT(CASE WHEN status = ? THEN 1 END), "
    "COUNT(CASE WHEN status = ? THEN 1 END) FROM service_cases WHERE ";

}  // namespace

WherePart BuildWhere(const CaseReportFilter& f, SqlForm form, std::string* keyword_storage) {
  WherePart w;
  w.args.reserve(10);
  w.condition = "partner_company_id = ?";
  w.args.emplace_back(f.partner_company_id);

  const std::string_view keyword = TrimSpace(f.keyword);
  if (!keyword.empty()) {
    w.condition.append(" AND ").append(kKeywordGroup);
    std::string pattern;
    if (keyword_storage != nullptr && keyword.size() == keyword_storage->size()) {
      pattern = std::move(*keyword_storage);  // `keyword` views it no more
      pattern.insert(pattern.begin(), '%');
    } else {
      pattern.reserve(keyword.size() + 2);
      pattern.append("%").append(keyword);
    }
    pattern.push_back('%');
    const database::Text shared(std::move(pattern));  // one string, bound five times
    for (int i = 0; i < 5; ++i) w.args.emplace_back(shared);
  }
  struct Clause {
    std::string_view value;
    std::string_view text;
  };
  const std::string_view from = TrimSpace(f.date_from);
  const std::string_view to = TrimSpace(f.date_to);
  // A date that does not exist keeps DATE(): what the server makes of it is
  // its own business, and the range form must not guess.
  const bool from_range = form == SqlForm::kIndexed && IsCalendarDate(from);
  const bool to_range = form == SqlForm::kIndexed && IsCalendarDate(to);
  // The last day's bound is its last second, not the next day's start: the
  // column compares by its stored parts as DATE() does, so a stored
  // "2024-03-00 10:00:00" lies after 2024-02-29 23:59:59 (as DATE() has it)
  // but before 2024-03-01. Exact on the kIndexed column, which has no
  // fractional seconds.
  constexpr std::string_view kLastSecond = " 23:59:59";
  const Clause clauses[] = {
      {TrimSpace(f.status), " AND status = ?"},
      {TrimSpace(f.case_service_code), " AND case_service_code = ?"},
      {from, from_range ? " AND reported_at >= ?" : " AND DATE(reported_at) >= ?"},
      {to, to_range ? " AND reported_at <= ?" : " AND DATE(reported_at) <= ?"},
  };
  for (const Clause& c : clauses) {
    if (c.value.empty()) continue;
    w.condition.append(c.text);
    std::string value(c.value);
    if (&c == &clauses[3] && to_range) value.append(kLastSecond);
    w.args.emplace_back(std::move(value));
  }
  return w;
}

std::vector<database::Arg> CloneArgs(const std::vector<database::Arg>& args) {
  std::vector<database::Arg> copy;
  copy.reserve(args.size() + 2);  // room for what callers append
  copy.insert(copy.end(), args.begin(), args.end());
  return copy;
}

std::string CountSql(const std::string& condition, std::string_view index_hint) {
  constexpr std::string_view kWhere = " WHERE ";
  std::string sql;
  sql.reserve(kCountTable.size() + index_hint.size() + kWhere.size() + condition.size());
  sql.append(kCountTable).append(index_hint).append(kWhere).append(condition);
  return sql;
}

std::string IndexHint(const std::vector<std::string>& indexes) {
  if (indexes.empty()) return "";
  std::string hint = " FORCE INDEX (";
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i > 0) hint += ", ";
    // A name is quoted whatever it holds; a backtick inside is doubled.
    hint += '`';
    for (char c : indexes[i]) {
      if (c == '`') hint += '`';
      hint += c;
    }
    hint += '`';
  }
  hint += ')';
  return hint;
}

std::string PageSql(const std::string& condition, SqlForm form, bool ids_first,
                    std::string_view total_sql) {
  const bool indexed = form == SqlForm::kIndexed;
  const bool picks_ids = indexed && ids_first;
  const std::string_view columns = picks_ids ? kIdsFirstPageColumns : kPageColumns;
  const std::string_view from = picks_ids ? kIdsFirstPageFrom : kPageFrom;
  const std::string_view tail =
      !indexed ? kPageTail : (ids_first ? kIdsFirstPageTail : kIndexedPageTail);
  const std::string_view total = indexed ? total_sql : std::string_view();
  std::string sql;
  sql.reserve(columns.size() + kTotalHead.size() + total.size() + kTotalTail.size() + from.size() +
              condition.size() + tail.size());
  sql.append(columns);
  if (!total.empty()) sql.append(kTotalHead).append(total).append(kTotalTail);
  sql.append(from).append(condition).append(tail);
  return sql;
}

std::string SummarySql(const std::string& condition) {
  std::string sql;
  sql.reserve(kSummaryHead.size() + condition.size());
  sql.append(kSummaryHead).append(condition);
  return sql;
}

std::string ReadinessSql() { return PageSql("partner_company_id = ?", SqlForm::kLiteral); }

}  // namespace tarvelin::reports
