#include "reports/case_report_repository.h"

#include <algorithm>
#include <string_view>

#include "database/pool.h"
#include "shared/whitespace.h"

namespace tarvelin {

namespace asio = boost::asio;
using database::DbStatus;

namespace {

constexpr std::string_view kKeywordGroup =
    "(\n"
    "\t\t\tcase_no LIKE ?\n"
    "\t\t\tOR customer_name LIKE ?\n"
    "\t\t\tOR customer_phone LIKE ?\n"
    "\t\t\tOR vehicle_label LIKE ?\n"
    "\t\t\tOR partner_ref LIKE ?\n"
    "\t\t)";

constexpr std::string_view kCountHead = "SELECT COUNT(*) FROM service_cases WHERE ";

constexpr std::string_view kPageHead =
    "\n\t\tSELECT\n"
    "\t\t\tcase_id,\n"
    "\t\t\tcase_no,\n"
    "\t\t\tDATE_FORMAT(reported_at, '%Y-%m-%d %H:%i:%s') AS reported_at,\n"
    "\t\t\tstatus,\n"
    "\t\t\tcase_service_code,\n"
    "\t\t\tcustomer_name,\n"
    "\t\t\tcustomer_phone,\n"
    "\t\t\tvehicle_label,\n"
    "\t\t\tpartner_ref\n"
    "\t\tFROM service_cases\n"
    "\t\tWHERE ";

constexpr std::string_view kPageTail =
    "\n\t\tORDER BY reported_at DESC, case_id DESC\n"
    "\t\tLIMIT ? OFFSET ?\n\t";

Error ScanError(const database::Row& row, size_t i, std::string_view kind) {
  std::string t = "sql: Scan error on column index ";
  t += std::to_string(i);
  t += ", name \"";
  t += row.Name(i);
  t += "\": converting NULL to ";
  t += kind;
  t += " is unsupported";
  return Error(std::move(t));
}

// True for an optional sign and digits: a number, though maybe too large.
bool IsDecimal(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Error> ReadInt(const database::Row& row, size_t i, int64_t& out) {
  if (row.IsNull(i)) return ScanError(row, i, "int64");
  std::optional<int64_t> v = row.Int(i);
  if (!v) {
    const std::string_view text = row.Text(i);
    return Error("sql: Scan error on column index " + std::to_string(i) +
                 ", name \"" + std::string(row.Name(i)) +
                 "\": converting driver.Value type []uint8 (\"" + std::string(text) +
                 "\") to a int64: " +
                 (IsDecimal(text) ? "value out of range" : "invalid syntax"));
  }
  out = *v;
  return std::nullopt;
}

std::optional<Error> ReadText(const database::Row& row, size_t i, std::string& out) {
  if (row.IsNull(i)) return ScanError(row, i, "string");
  out.assign(row.Text(i));
  return std::nullopt;
}

// Reads the one value of a COUNT(*) statement.
class CountReader final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row& row) override {
    if (got_) return std::nullopt;  // a single-row query reads its first row
    got_ = true;
    return ReadInt(row, 0, value_);
  }
  std::optional<Error> Finish() const {
    if (!got_) return Error("sql: no rows in result set");
    return std::nullopt;
  }
  int64_t value() const { return value_; }

 private:
  bool got_ = false;
  int64_t value_ = 0;
};

// Reads the nine page columns, in select-list order, into case rows.
class PageReader final : public database::RowReader {
 public:
  explicit PageReader(std::vector<CaseReportRow>& rows) : rows_(rows) {}

  std::optional<Error> Read(const database::Row& row) override {
    CaseReportRow r;
    std::optional<Error> e;
    if ((e = ReadInt(row, 0, r.case_id)) || (e = ReadText(row, 1, r.case_no)) ||
        (e = ReadText(row, 2, r.reported_at)) || (e = ReadText(row, 3, r.status)) ||
        (e = ReadText(row, 4, r.case_service_code)) ||
        (e = ReadText(row, 5, r.customer_name)) ||
        (e = ReadText(row, 6, r.customer_phone)) ||
        (e = ReadText(row, 7, r.vehicle_label)) ||
        (e = ReadText(row, 8, r.partner_ref))) {
      return e;
    }
    rows_.push_back(std::move(r));
    return std::nullopt;
  }

 private:
  std::vector<CaseReportRow>& rows_;
};

// Runs one COUNT(*) statement; failures come back wrapped in `prefix`.
asio::awaitable<Result<int64_t>> Count(database::Pool& pool, Context& ctx,
                                       const std::string& sql,
                                       const std::vector<database::Arg>& args,
                                       std::string_view prefix) {
  CountReader reader;
  DbStatus out = co_await pool.Query(ctx, sql, args, reader);
  if (!out.ok()) co_return out.error().Wrap(prefix);
  if (auto e = reader.Finish()) co_return e->Wrap(prefix);
  co_return reader.value();
}

}  // namespace

WherePart BuildWhere(const CaseReportFilter& f) {
  WherePart w;
  w.args.reserve(10);
  w.condition = "partner_company_id = ?";
  w.args.emplace_back(f.partner_company_id);

  const std::string_view keyword = TrimSpace(f.keyword);
  if (!keyword.empty()) {
    w.condition.append(" AND ").append(kKeywordGroup);
    std::string pattern;
    pattern.reserve(keyword.size() + 2);
    pattern.append("%").append(keyword).append("%");
    for (int i = 0; i < 5; ++i) w.args.emplace_back(pattern);
  }
  struct Clause {
    std::string_view value;
    std::string_view text;
  };
  const Clause clauses[] = {
      {TrimSpace(f.status), " AND status = ?"},
      {TrimSpace(f.case_service_code), " AND case_service_code = ?"},
      {TrimSpace(f.date_from), " AND DATE(reported_at) >= ?"},
      {TrimSpace(f.date_to), " AND DATE(reported_at) <= ?"},
  };
  for (const Clause& c : clauses) {
    if (c.value.empty()) continue;
    w.condition.append(c.text);
    w.args.emplace_back(std::string(c.value));
  }
  return w;
}

std::vector<database::Arg> CloneArgs(const std::vector<database::Arg>& args) {
  std::vector<database::Arg> copy;
  copy.reserve(args.size() + 2);  // room for what callers append
  copy.insert(copy.end(), args.begin(), args.end());
  return copy;
}

std::string CountSql(const std::string& condition) {
  std::string sql;
  sql.reserve(kCountHead.size() + condition.size());
  sql.append(kCountHead).append(condition);
  return sql;
}

std::string PageSql(const std::string& condition) {
  std::string sql;
  sql.reserve(kPageHead.size() + condition.size() + kPageTail.size());
  sql.append(kPageHead).append(condition).append(kPageTail);
  return sql;
}

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool) {
  return std::make_unique<CaseReportRepository>(pool);
}

asio::awaitable<Result<CaseListResult>> CaseReportRepository::FindCases(
    Context& ctx, const CaseReportFilter& f) {
  WherePart w = BuildWhere(f);

  // Statement texts live in named locals: a temporary inside a co_await
  // expression is not safe with this compiler.
  const std::string count_sql = CountSql(w.condition);
  Result<int64_t> total = co_await Count(*db_, ctx, count_sql, w.args, "count cases: ");
  if (!total) co_return total.error();

  std::vector<database::Arg> args = CloneArgs(w.args);
  args.emplace_back(f.limit);
  args.emplace_back(f.offset);

  CaseListResult result;
  result.total = total.value();
  result.page = f.page;
  result.limit = f.limit;
  result.rows.reserve(static_cast<size_t>(f.limit));
  PageReader reader(result.rows);
  const std::string page_sql = PageSql(w.condition);
  DbStatus out = co_await db_->Query(ctx, page_sql, args, reader);
  if (!out.ok()) {
    if (out.IsRowError()) co_return out.error().Wrap("scan case row: ");
    if (out.IsStreamError()) co_return out.error().Wrap("iterate case rows: ");
    co_return out.error().Wrap("query cases: ");
  }
  co_return result;
}

asio::awaitable<Result<CaseSummary>> CaseReportRepository::GetSummary(
    Context& ctx, const CaseReportFilter& f) {
  WherePart w = BuildWhere(f);
  const std::string total_sql = CountSql(w.condition);

  Result<int64_t> total =
      co_await Count(*db_, ctx, total_sql, w.args, "summary total: ");
  if (!total) co_return total.error();

  const std::string status_sql = total_sql + " AND status = ?";
  std::vector<database::Arg> args = CloneArgs(w.args);
  args.emplace_back(std::string("completed"));
  Result<int64_t> completed =
      co_await Count(*db_, ctx, status_sql, args, "summary completed: ");
  if (!completed) co_return completed.error();

  args.back() = std::string("canceled");
  Result<int64_t> canceled =
      co_await Count(*db_, ctx, status_sql, args, "summary canceled: ");
  if (!canceled) co_return canceled.error();

  CaseSummary s;
  s.total_cases = total.value();
  s.completed_cases = completed.value();
  s.canceled_cases = canceled.value();
  // Rows can change between the statements; a negative count means nothing.
  s.pending_cases = std::max<int64_t>(0, s.total_cases - s.completed_cases - s.canceled_cases);
  co_return s;
}

}  // namespace tarvelin
