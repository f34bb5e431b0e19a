#include "reports/case_report_repository.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "database/pool.h"
#include "reports/case_rows.h"
#include "shared/whitespace.h"

namespace tarvelin::reports {

namespace asio = boost::asio;

namespace {

// A keyword's pattern travels in the statement packet once per placeholder,
// five times: past this length it is never sent in one packet ten times
// over, so its count goes apart.
constexpr size_t kLongPattern = 1024;

// Deep pages pick their ids first (where the plan allows it) from this
// offset on: nearer the start, the temporary table that costs the server
// outweighs the row reads it saves (docs/benchmark.md, "Ids first").
constexpr int64_t kIdsFirstFromOffset = 100;

// Runs one COUNT statement into reader; a failure comes back wrapped in
// `prefix`.
template <size_t N>
asio::awaitable<Status> Count(database::Pool& pool, Context& ctx, const std::string& sql,
                              const std::vector<database::Arg>& args, std::string_view prefix,
                              CountReader<N>& reader,
                              database::Reuse reuse = database::Reuse::kPrepareEachTime) {
  Status out = co_await pool.Query(ctx, sql, args, reader, reuse);
  if (!out.ok()) co_return out.error().Wrap(prefix);
  if (auto e = reader.Finish()) co_return e->Wrap(prefix);
  co_return Status();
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

database::Reuse CountReuse(const StatementPlan& plan) {
  return plan.count_hint.empty() ? database::Reuse::kPrepareEachTime
                                 : database::Reuse::kKeepPrepared;
}

}  // namespace

CaseReportRepository::CaseReportRepository(database::Pool* pool, SchemaWatch* watch,
                                           int64_t count_apart_from)
    : db_(pool), watch_(watch), count_apart_from_(count_apart_from) {}

std::unique_ptr<CaseReportRepository> NewCaseReportRepository(database::Pool* pool,
                                                              SchemaWatch* watch) {
  return std::make_unique<CaseReportRepository>(pool, watch);
}

asio::awaitable<Result<CaseListResult>> CaseReportRepository::FindCases(Context& ctx,
                                                                        CaseReportFilter f) {
  const StatementPlan& plan = watch_->current();
  // Only a hinted count has a place to choose; the key is taken before the
  // keyword becomes the pattern.
  const uint64_t count_key = plan.count_hint.empty() ? 0 : CountKey(f);
  const WherePart w = BuildWhere(f, plan.form, &f.keyword);
  CaseListResult result;
  Status out = co_await ListBy(ctx, f, count_key, w, plan, result);
  if (out.Is(Error::Kind::kSchemaMoved)) {
    watch_->Recheck();
    // The hint names indexes as they were: without it the same statements
    // stay exact, only slower, until the watch has the table's new shape.
    if (!plan.count_hint.empty()) {
      const StatementPlan unhinted{plan.form, std::string(), plan.ids_first};
      result = CaseListResult();
      out = co_await ListBy(ctx, f, count_key, w, unhinted, result);
    }
  }
  if (!out.ok()) co_return out.error();
  co_return result;
}

bool CaseReportRepository::CountInPage(const StatementPlan& plan, uint64_t count_key,
                                       const WherePart& w) const {
  // Only a count that goes through a partner index rides in the page, as a
  // subquery: one statement and one round trip instead of two. Counted that
  // way each row costs the server more, so a count last seen to be big, and
  // one whose long pattern would travel twice, go apart.
  if (plan.count_hint.empty() || big_counts_.IsBig(count_key)) return false;
  return !(w.args.size() > 1 && TextBytes(w.args[1]) > kLongPattern);
}

asio::awaitable<Status> CaseReportRepository::ListBy(Context& ctx, const CaseReportFilter& f,
                                                     uint64_t count_key, const WherePart& w,
                                                     const StatementPlan& plan,
                                                     CaseListResult& result) {
  const bool in_page = CountInPage(plan, count_key, w);
  // Statement texts live in named locals: a temporary inside a co_await
  // expression is not safe with this compiler.
  const std::string count_sql = CountSql(w.condition, plan.count_hint);
  if (!in_page) {
    if (Status out = co_await CountApart(ctx, count_sql, w, plan, result); !out.ok()) {
      co_return out;
    }
  }
  const std::string_view total_sql = in_page ? std::string_view(count_sql) : std::string_view();
  if (Status out = co_await RunPage(ctx, f, w, plan, total_sql, result); !out.ok()) {
    co_return out;
  }
  if (in_page && result.rows.empty() && !(f.offset == 0 && f.limit > 0)) {
    // No row carried the total, and a first page that is empty says it is
    // nought; past the last page only the count itself can tell.
    if (Status out = co_await CountApart(ctx, count_sql, w, plan, result); !out.ok()) {
      co_return out;
    }
  }
  if (!plan.count_hint.empty()) big_counts_.Note(count_key, result.total >= count_apart_from_);
  co_return Status();
}

asio::awaitable<Status> CaseReportRepository::CountApart(Context& ctx, const std::string& count_sql,
                                                         const WherePart& w,
                                                         const StatementPlan& plan,
                                                         CaseListResult& result) {
  CountReader<1> count;
  Status out =
      co_await Count(*db_, ctx, count_sql, w.args, "count cases: ", count, CountReuse(plan));
  if (out.ok()) result.total = count.value();
  co_return out;
}

asio::awaitable<Status> CaseReportRepository::RunPage(Context& ctx, const CaseReportFilter& f,
                                                      const WherePart& w, const StatementPlan& plan,
                                                      std::string_view total_sql,
                                                      CaseListResult& result) {
  const bool in_page = !total_sql.empty();
  std::vector<database::Arg> args;
  args.reserve(w.args.size() * (in_page ? 2 : 1) + 2);
  if (in_page) args.insert(args.end(), w.args.begin(), w.args.end());
  args.insert(args.end(), w.args.begin(), w.args.end());
  args.emplace_back(f.limit);
  args.emplace_back(f.offset);

  result.page = f.page;
  result.limit = f.limit;
  auto texts = std::make_shared<TextArena>();
  result.texts = texts;
  PageReader reader(result.rows, *texts, in_page ? &result.total : nullptr,
                    static_cast<size_t>(f.limit));
  const bool ids_first = plan.ids_first && f.offset >= kIdsFirstFromOffset;
  const std::string page_sql = PageSql(w.condition, plan.form, ids_first, total_sql);
  // The page statement runs as fast kept prepared as freshly prepared, for
  // small partners and big; it is always kept.
  Status out = co_await db_->Query(ctx, page_sql, args, reader, database::Reuse::kKeepPrepared);
  if (out.ok()) co_return out;
  if (out.Is(Error::Kind::kRow)) co_return out.error().Wrap("scan case row: ");
  if (out.Is(Error::Kind::kStream) || (out.error().IsCanceled() && reader.rows_coming())) {
    co_return out.error().Wrap("iterate case rows: ");
  }
  // The count is the first thing the statement that carries it works out.
  co_return out.error().Wrap(in_page ? "count cases: " : "query cases: ");
}

asio::awaitable<Result<CaseSummary>> CaseReportRepository::GetSummary(Context& ctx,
                                                                      CaseReportFilter f) {
  const SqlForm form = watch_->current().form;
  const WherePart w = BuildWhere(f, form, &f.keyword);
  if (form == SqlForm::kIndexed) {
    std::vector<database::Arg> args;
    args.reserve(w.args.size() + 2);
    args.emplace_back(std::string("completed"));
    args.emplace_back(std::string("canceled"));
    args.insert(args.end(), w.args.begin(), w.args.end());
    const std::string sql = SummarySql(w.condition);
    CountReader<3> counts;
    const Status out = co_await Count(*db_, ctx, sql, args, "summary total: ", counts);
    if (out.Is(Error::Kind::kSchemaMoved)) watch_->Recheck();
    if (!out.ok()) co_return out.error();
    co_return MakeSummary(counts.value(0), counts.value(1), counts.value(2));
  }

  const std::string total_sql = CountSql(w.condition);
  const std::string status_sql = total_sql + " AND status = ?";
  std::vector<database::Arg> status_args = CloneArgs(w.args);
  status_args.emplace_back(std::string("completed"));
  CountReader<1> total, completed, canceled;
  Status out = co_await Count(*db_, ctx, total_sql, w.args, "summary total: ", total);
  if (out.ok()) {
    out = co_await Count(*db_, ctx, status_sql, status_args, "summary completed: ", completed);
  }
  if (out.ok()) {
    status_args.back() = std::string("canceled");
    out = co_await Count(*db_, ctx, status_sql, status_args, "summary canceled: ", canceled);
  }
  if (out.Is(Error::Kind::kSchemaMoved)) watch_->Recheck();
  if (!out.ok()) co_return out.error();
  co_return MakeSummary(total.value(), completed.value(), canceled.value());
}

}  // namespace tarvelin::reports
