#include "reports/case_report_repository.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <string_view>

#include "database/pool.h"
#include "reports/case_report_service.h"
#include "shared/whitespace.h"

namespace tarvelin {

namespace asio = boost::asio;
namespace beast = boost::beast;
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
    return Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                 std::string(row.Name(i)) + "\": converting driver.Value type []uint8 (\"" +
                 std::string(text) +
                 "\") to a int64: " + (IsDecimal(text) ? "value out of range" : "invalid syntax"));
  }
  out = *v;
  return std::nullopt;
}

std::optional<Error> ReadText(const database::Row& row, size_t i, TextArena& texts,
                              std::string_view& out) {
  if (row.IsNull(i)) return ScanError(row, i, "string");
  out = texts.Copy(row.Text(i));
  return std::nullopt;
}

// Reads the N integers of a single-row COUNT statement.
template <size_t N>
class CountReader final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row& row) override {
    if (got_) return std::nullopt;  // a single-row query reads its first row
    got_ = true;
    for (size_t i = 0; i < N; ++i) {
      if (auto e = ReadInt(row, i, values_[i])) return e;
    }
    return std::nullopt;
  }
  std::optional<Error> Finish() const {
    if (!got_) return Error("sql: no rows in result set");
    return std::nullopt;
  }
  int64_t value(size_t i = 0) const { return values_[i]; }

 private:
  bool got_ = false;
  int64_t values_[N] = {};
};

// Reads the nine page columns, in select-list order, into case rows whose
// texts go to `texts`; and, given `total`, the tenth column of the first row
// into it.
class PageReader final : public database::RowReader {
 public:
  PageReader(std::vector<CaseReportRow>& rows, TextArena& texts, int64_t* total)
      : rows_(rows), texts_(texts), total_(total) {}

  std::optional<Error> Read(const database::Row& row) override {
    if (total_ && rows_.empty()) {
      if (auto e = ReadInt(row, 9, *total_)) return e;
    }
    CaseReportRow& r = rows_.emplace_back();
    std::optional<Error> e;
    if ((e = ReadInt(row, 0, r.case_id)) || (e = ReadText(row, 1, texts_, r.case_no)) ||
        (e = ReadText(row, 2, texts_, r.reported_at)) || (e = ReadText(row, 3, texts_, r.status)) ||
        (e = ReadText(row, 4, texts_, r.case_service_code)) ||
        (e = ReadText(row, 5, texts_, r.customer_name)) ||
        (e = ReadText(row, 6, texts_, r.customer_phone)) ||
        (e = ReadText(row, 7, texts_, r.vehicle_label)) ||
        (e = ReadText(row, 8, texts_, r.partner_ref))) {
      return e;  // the result is dropped, half-read row and all
    }
    return std::nullopt;
  }

 private:
  std::vector<CaseReportRow>& rows_;
  TextArena& texts_;
  int64_t* const total_;
};

// The failure with `prefix` in front of its text, of the same kind.
DbStatus Wrapped(const DbStatus& out, std::string_view prefix) {
  return DbStatus(out.error().Wrap(prefix), out.kind());
}

// Runs one COUNT statement into reader; a failure comes back wrapped in
// `prefix`.
template <size_t N>
asio::awaitable<DbStatus> Count(database::Pool& pool, Context& ctx, const std::string& sql,
                                const std::vector<database::Arg>& args, std::string_view prefix,
                                CountReader<N>& reader,
                                database::Reuse reuse = database::Reuse::kPrepareEachTime) {
  DbStatus out = co_await pool.Query(ctx, sql, args, reader, reuse);
  if (!out.ok()) co_return Wrapped(out, prefix);
  if (auto e = reader.Finish()) co_return DbStatus(e->Wrap(prefix));
  co_return DbStatus();
}

// The bytes of a text value; 0 for an integer.
size_t TextBytes(const database::Arg& a) {
  const database::Text* t = std::get_if<database::Text>(&a);
  return t != nullptr ? t->str().size() : 0;
}

// Keys a list's count by everything that decides it: the partner and every
// filter value, each hashed apart so that values cannot run into each other.
uint64_t CountKey(const CaseReportFilter& f) {
  const std::hash<std::string_view> hash;
  uint64_t key = static_cast<uint64_t>(f.partner_company_id);
  for (const std::string* text :
       {&f.keyword, &f.status, &f.case_service_code, &f.date_from, &f.date_to}) {
    key = (key ^ hash(TrimSpace(*text))) * 0x9e3779b97f4a7c15u;
    key ^= key >> 29;
  }
  // Spread into every bit: BigCounts takes its bucket from the low ones.
  key ^= key >> 32;
  key *= 0xd6e8feb86659fd93u;
  return key ^ (key >> 32);
}

CaseSummary MakeSummary(int64_t total, int64_t completed, int64_t canceled) {
  CaseSummary s;
  s.total_cases = total;
  s.completed_cases = completed;
  s.canceled_cases = canceled;
  // Rows can change between the statements; a negative count means nothing.
  s.pending_cases = std::max<int64_t>(0, total - completed - canceled);
  return s;
}

int TwoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

bool IsCalendarDate(std::string_view ymd) {
  if (!IsYmd(ymd)) return false;
  const int year = TwoDigits(ymd, 0) * 100 + TwoDigits(ymd, 2);
  const int month = TwoDigits(ymd, 5);
  const int day = TwoDigits(ymd, 8);
  if (year < 1000 || year > 9998 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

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

CaseReportRepository::CaseReportRepository(database::Pool* pool, SchemaWatch* watch,
                                           int64_t count_apart_from)
    : db_(pool), watch_(watch), count_apart_from_(count_apart_from) {}

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool,
                                                              SchemaWatch* watch) {
  return std::make_unique<CaseReportRepository>(pool, watch);
}

asio::awaitable<Result<CaseListResult>> CaseReportRepository::FindCases(Context& ctx,
                                                                        CaseReportFilter f) {
  const StatementPlan& plan = watch_->Current();
  // Only a hinted count has a place to choose; the key is taken before the
  // keyword becomes the pattern.
  const uint64_t count_key = plan.count_hint.empty() ? 0 : CountKey(f);
  const WherePart w = BuildWhere(f, plan.form, &f.keyword);
  CaseListResult result;
  DbStatus out = co_await ListBy(ctx, f, count_key, w, plan, result);
  if (out.IsSchemaMoved()) {
    watch_->Recheck();
    // The hint names indexes as they were: without it the same statements
    // stay exact, only slower, until the watch has the table's new shape.
    if (!plan.count_hint.empty() && !ctx.canceled()) {
      const StatementPlan unhinted{plan.form, std::string(), plan.ids_first};
      result = CaseListResult();
      out = co_await ListBy(ctx, f, count_key, w, unhinted, result);
    }
  }
  if (!out.ok()) co_return out.error();
  co_return result;
}

asio::awaitable<DbStatus> CaseReportRepository::ListBy(Context& ctx, const CaseReportFilter& f,
                                                       uint64_t count_key, const WherePart& w,
                                                       const StatementPlan& plan,
                                                       CaseListResult& result) {
  // Where the count can go through a partner index, the page carries it as a
  // subquery: one statement and one round trip instead of two. Counted that
  // way, each row costs the server about a fifth more, so a count last seen
  // to be big gets a statement of its own.
  const bool hinted = !plan.count_hint.empty();
  // A keyword's pattern travels in the statement packet once per
  // placeholder, five times: counted apart, a long one is never in one
  // packet ten times over.
  constexpr size_t kLongPattern = 1024;
  const bool long_pattern = w.args.size() > 1 && TextBytes(w.args[1]) > kLongPattern;
  const bool page_counts = hinted && !big_counts_.IsBig(count_key) && !long_pattern;

  // Statement texts live in named locals: a temporary inside a co_await
  // expression is not safe with this compiler.
  const std::string count_sql = CountSql(w.condition, plan.count_hint);
  const database::Reuse count_reuse =
      hinted ? database::Reuse::kKeepPrepared : database::Reuse::kPrepareEachTime;
  // The count as a statement of its own: before the page, or after an empty
  // one that carried no total.
  auto count_apart = [&]() -> asio::awaitable<DbStatus> {
    CountReader<1> count;
    DbStatus out =
        co_await Count(*db_, ctx, count_sql, w.args, "count cases: ", count, count_reuse);
    if (out.ok()) result.total = count.value();
    co_return out;
  };
  if (!page_counts) {
    if (DbStatus out = co_await count_apart(); !out.ok()) co_return out;
  }

  std::vector<database::Arg> args;
  args.reserve(w.args.size() * (page_counts ? 2 : 1) + 2);
  if (page_counts) args.insert(args.end(), w.args.begin(), w.args.end());
  args.insert(args.end(), w.args.begin(), w.args.end());
  args.emplace_back(f.limit);
  args.emplace_back(f.offset);

  result.page = f.page;
  result.limit = f.limit;
  result.rows.reserve(static_cast<size_t>(f.limit));
  auto texts = std::make_shared<TextArena>();
  result.texts = texts;
  PageReader reader(result.rows, *texts, page_counts ? &result.total : nullptr);
  // Picking the ids first costs the server a temporary table, about 0.1 ms,
  // and saves a row read (about 1.4 µs) per row skipped: worth it past the
  // first hundred rows.
  constexpr int64_t kIdsFirstFromOffset = 100;
  const bool ids_first = plan.ids_first && f.offset >= kIdsFirstFromOffset;
  const std::string page_sql =
      PageSql(w.condition, plan.form, ids_first, page_counts ? count_sql : std::string_view());
  // The page statement runs as fast kept prepared as freshly prepared, for
  // small partners and big; it is always kept.
  DbStatus out = co_await db_->Query(ctx, page_sql, args, reader, database::Reuse::kKeepPrepared);
  if (!out.ok()) {
    if (out.IsRowError()) co_return Wrapped(out, "scan case row: ");
    if (out.IsStreamError()) co_return Wrapped(out, "iterate case rows: ");
    // The count is the first thing the statement that carries it works out.
    co_return Wrapped(out, page_counts ? "count cases: " : "query cases: ");
  }
  if (page_counts && result.rows.empty() && !(f.offset == 0 && f.limit > 0)) {
    // No row carried the total, and a first page that is empty says it is
    // nought; past the last page only the count itself can tell.
    if (DbStatus counted = co_await count_apart(); !counted.ok()) co_return counted;
  }
  if (hinted) big_counts_.Note(count_key, result.total >= count_apart_from_);
  co_return DbStatus();
}

asio::awaitable<Result<CaseSummary>> CaseReportRepository::GetSummary(Context& ctx,
                                                                      CaseReportFilter f) {
  const SqlForm form = watch_->Current().form;
  const WherePart w = BuildWhere(f, form, &f.keyword);
  if (form == SqlForm::kIndexed) {
    std::vector<database::Arg> args;
    args.reserve(w.args.size() + 2);
    args.emplace_back(std::string("completed"));
    args.emplace_back(std::string("canceled"));
    args.insert(args.end(), w.args.begin(), w.args.end());
    const std::string sql = SummarySql(w.condition);
    CountReader<3> counts;
    const DbStatus out = co_await Count(*db_, ctx, sql, args, "summary total: ", counts);
    if (out.IsSchemaMoved()) watch_->Recheck();
    if (!out.ok()) co_return out.error();
    co_return MakeSummary(counts.value(0), counts.value(1), counts.value(2));
  }

  const std::string total_sql = CountSql(w.condition);
  const std::string status_sql = total_sql + " AND status = ?";
  std::vector<database::Arg> status_args = CloneArgs(w.args);
  status_args.emplace_back(std::string("completed"));
  CountReader<1> total, completed, canceled;
  DbStatus out = co_await Count(*db_, ctx, total_sql, w.args, "summary total: ", total);
  if (out.ok()) {
    out = co_await Count(*db_, ctx, status_sql, status_args, "summary completed: ", completed);
  }
  if (out.ok()) {
    status_args.back() = std::string("canceled");
    out = co_await Count(*db_, ctx, status_sql, status_args, "summary canceled: ", canceled);
  }
  if (out.IsSchemaMoved()) watch_->Recheck();
  if (!out.ok()) co_return out.error();
  co_return MakeSummary(total.value(), completed.value(), canceled.value());
}

}  // namespace tarvelin
