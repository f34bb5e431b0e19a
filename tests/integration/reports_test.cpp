// The two case-report routes end to end: the real binary over known rows in
// the test database, seen through HTTP exactly as a client sees it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {
namespace {

constexpr char kListPath[] = "/api/reports/cases/list";
constexpr char kSummaryPath[] = "/api/reports/cases/summary";
constexpr char kInternalMessage[] = "เกิดข้อผิดพลาดภายในระบบ";

// Partner ids that belong to this file alone; the table may hold rows of
// other tests, so every query names one of them. Case ids are partner * 100
// plus a running number.
constexpr int kMain = 7001;       // eight cases: order, paging, filters, counts
constexpr int kEmpty = 7002;      // never has a case
constexpr int kNullPhone = 7003;  // a case whose customer_phone is NULL
constexpr int kExact = 7004;      // two cases with Thai text, compared byte for byte
constexpr int kKeyword = 7005;    // one distinct word per keyword column

struct Row {
  int64_t case_id;
  int partner;
  const char* case_no;
  const char* reported_at;
  const char* status;
  const char* service_code;
  const char* customer_name;
  const char* customer_phone;  // nullptr stores NULL
  const char* vehicle_label;
  const char* partner_ref;
};

// Inserted out of id order on purpose, so that neither insertion order nor
// id order can pass for the report order. Nothing under kMain contains "50".
const Row kRows[] = {
    {700105, kMain, "M-05", "2024-03-03 23:59:59", "in_progress", "TOW", "Main 05", "0800000005", "Van 5", "R-5"},
    {700102, kMain, "M-02", "2024-03-02 10:00:00", "canceled", "TIRE", "Main 02", "0800000002", "Van 2", "R-2"},
    {700108, kMain, "M-08", "2024-02-29 23:59:59", "canceled", "BAT", "Main 08", "0800000008", "Van 8", "R-8"},
    {700107, kMain, "M-07", "2024-03-02 10:00:00", "pending", "TOW", "Main 07", "0800000007", "Van 7", "R-7"},
    {700101, kMain, "M-01", "2024-03-01 09:00:00", "completed", "TOW", "Main 01", "0800000001", "Van 1", "R-1"},
    {700106, kMain, "M-06", "2024-03-04 08:30:00", "completed", "TIRE", "Main 06", "0800000006", "Van 6", "R-6"},
    {700103, kMain, "M-03", "2024-03-02 10:00:00", "completed", "TOW", "Main 03", "0800000003", "Van 3", "R-3"},
    {700104, kMain, "M-04", "2024-03-03 00:00:00", "pending", "BAT", "Main 04", "0800000004", "Van 4", "R-4"},

    {700301, kNullPhone, "N-1", "2024-07-02 10:00:00", "completed", "TOW", "Null Phone", nullptr, "Van N", "R-N1"},
    {700302, kNullPhone, "N-2", "2024-07-03 10:00:00", "canceled", "TOW", "Has Phone", "0801234567", "Van N", "R-N2"},

    {700401, kExact, "TH-0001", "2024-06-15 07:05:09", "completed", "TOW", "สมชาย ใจดี", "0812345678",
     "1กข 2345 กรุงเทพมหานคร", "PO-9/<A&B>"},
    {700402, kExact, "TH-0002", "2024-06-16 18:00:00", "pending", "BAT", "Ann \"Joy\"", "", "", ""},

    // Each search word below occurs in one column of one row only, and no
    // text here holds "ab", "50" or an "a", any character, "c" sequence
    // other than those meant to be found.
    {700501, kKeyword, "QN-77", "2024-05-01 08:00:00", "pending", "TOW", "Somchai", "0811111111", "Isuzu D-Max", "P-1"},
    {700502, kKeyword, "K-2", "2024-05-02 08:00:00", "pending", "TOW", "Wattana", "0822222222", "Mazda 2", "P-2"},
    {700503, kKeyword, "K-3", "2024-05-03 08:00:00", "pending", "TOW", "Pim", "0899123456", "Ford Ranger", "P-3"},
    {700504, kKeyword, "K-4", "2024-05-04 08:00:00", "pending", "TOW", "Nok", "0833333333", "Civic RS", "P-4"},
    {700505, kKeyword, "K-5", "2024-05-05 08:00:00", "pending", "TOW", "Lek", "0844444444", "Nissan Note", "REF-Z9"},
    {700506, kKeyword, "K-6", "2024-05-06 08:00:00", "pending", "TOW", "Xabc", "0866666666", "MG ZS", "P-6"},
    {700507, kKeyword, "K-7", "2024-05-07 08:00:00", "pending", "TOW", "สมศรี มีสุข", "0877777777", "กข 1234", "50x"},
};

// kMain in report order: newest first, the three cases of 2024-03-02
// 10:00:00 by case_id descending.
const std::vector<int64_t> kMainOrder = {700106, 700105, 700104, 700107,
                                         700103, 700102, 700101, 700108};
const std::vector<int64_t> kKeywordOrder = {700507, 700506, 700505, 700504,
                                            700503, 700502, 700501};
const std::vector<int64_t> kNone = {};

std::string SqlText(const char* s) {
  if (s == nullptr) return "NULL";
  std::string out = "'";
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == '\'' || *p == '\\') out += *p;
    out += *p;
  }
  return out + "'";
}

std::string InsertRowsSql() {
  std::string sql =
      "INSERT INTO service_cases (case_id, partner_company_id, case_no, reported_at, status, "
      "case_service_code, customer_name, customer_phone, vehicle_label, partner_ref) VALUES ";
  bool first = true;
  for (const Row& r : kRows) {
    if (!first) sql += ", ";
    first = false;
    sql += '(';
    sql += std::to_string(r.case_id);
    sql += ", ";
    sql += std::to_string(r.partner);
    for (const char* text : {r.case_no, r.reported_at, r.status, r.service_code, r.customer_name,
                             r.customer_phone, r.vehicle_label, r.partner_ref}) {
      sql += ", ";
      sql += SqlText(text);
    }
    sql += ')';
  }
  return sql;
}

// Also clears what a crashed earlier run may have left behind.
constexpr char kDeleteRowsSql[] =
    "DELETE FROM service_cases WHERE partner_company_id BETWEEN 7001 AND 7099 "
    "OR case_id BETWEEN 700100 AND 709999";

// Every byte but the unreserved ones percent-encoded, for texts a client
// would encode (Thai words, digits of other scripts).
std::string Encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "?partner_company_id=P" plus "&rest" when rest is not empty.
std::string Query(int partner, const std::string& rest = "") {
  std::string q = "?partner_company_id=" + std::to_string(partner);
  if (!rest.empty()) q += "&" + rest;
  return q;
}

std::string BadRequestBody(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"ok\":false}\n";
}

// `error` is given as it appears inside the JSON string.
std::string InternalBody(const std::string& error) {
  return "{\"error\":\"" + error + "\",\"message\":\"" + kInternalMessage + "\",\"ok\":false}\n";
}

std::string SummaryBody(int64_t total, int64_t completed, int64_t canceled, int64_t pending) {
  return "{\"data\":{\"total_cases\":" + std::to_string(total) +
         ",\"completed_cases\":" + std::to_string(completed) +
         ",\"canceled_cases\":" + std::to_string(canceled) +
         ",\"pending_cases\":" + std::to_string(pending) + "},\"message\":\"success\",\"ok\":true}\n";
}

bool Consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool ConsumeInt(std::string_view& s, int64_t& out) {
  size_t n = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t digits_from = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits_from) return false;
  out = std::stoll(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return true;
}

// A 200 list answer taken apart: the echoed paging, the total, and the case
// ids of "rows" in answer order. `form_ok` is false when the body is not the
// envelope of a list answer, member for member.
struct ListAnswer {
  bool form_ok = false;
  int64_t limit = -1, page = -1, total = -1;
  std::vector<int64_t> ids;
};

ListAnswer ParseList(const std::string& body) {
  ListAnswer a;
  std::string_view s = body;
  if (!Consume(s, "{\"limit\":") || !ConsumeInt(s, a.limit) ||
      !Consume(s, ",\"message\":\"success\",\"ok\":true,\"page\":") || !ConsumeInt(s, a.page) ||
      !Consume(s, ",\"rows\":[")) {
    return a;
  }
  const size_t tail = s.rfind("],\"total\":");
  if (tail == std::string_view::npos) return a;
  std::string_view rows = s.substr(0, tail);
  s.remove_prefix(tail + 10);
  if (!ConsumeInt(s, a.total) || s != "}\n") return a;
  constexpr std::string_view kRowStart = "{\"case_id\":";
  for (size_t at = rows.find(kRowStart); at != std::string_view::npos;
       at = rows.find(kRowStart, at + 1)) {
    std::string_view id = rows.substr(at + kRowStart.size());
    int64_t v = 0;
    if (!ConsumeInt(id, v)) return a;
    a.ids.push_back(v);
  }
  a.form_ok = rows.empty() || rows.front() == '{';
  return a;
}

void ExpectList(const HttpResponse& r, int64_t page, int64_t limit, int64_t total,
                const std::vector<int64_t>& ids) {
  EXPECT_EQ(r.status, 200) << r.body;
  const ListAnswer a = ParseList(r.body);
  ASSERT_TRUE(a.form_ok) << r.body;
  EXPECT_EQ(a.page, page);
  EXPECT_EQ(a.limit, limit);
  EXPECT_EQ(a.total, total);
  EXPECT_EQ(a.ids, ids);
}

class ReportsTest : public SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    db_ = new FixtureDb(TestDb::Get().name);
    db_->Exec(kDeleteRowsSql);
    db_->Exec(InsertRowsSql());
    StartServer();
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    db_->Exec(kDeleteRowsSql);
    delete db_;
    db_ = nullptr;
  }

  static HttpResponse List(const std::string& query) { return Get(port_, kListPath + query); }
  static HttpResponse Summary(const std::string& query) {
    return Get(port_, kSummaryPath + query);
  }

  // A filter and the cases it finds, in report order.
  struct Found {
    std::string query;  // after the partner, as sent
    std::vector<int64_t> ids;
  };

  // Each query on `partner` lists exactly its cases on a default first page.
  static void ExpectFound(int partner, std::initializer_list<Found> cases) {
    for (const Found& k : cases) {
      SCOPED_TRACE(k.query);
      ExpectList(List(Query(partner, k.query)), 1, 20, static_cast<int64_t>(k.ids.size()),
                 k.ids);
    }
  }

  static inline FixtureDb* db_ = nullptr;
};

// --- Whole answers, byte for byte ---

TEST_F(ReportsTest, WholeAnswersAreExact) {
  const std::string refused = "{\"message\":\"partner_company_id is required\",\"ok\":false}\n";
  const std::string failed =
      "{\"error\":\"date_from must be YYYY-MM-DD\","
      "\"message\":\"เกิดข้อผิดพลาดภายในระบบ\",\"ok\":false}\n";
  const struct {
    std::string target;
    const char* status_line;
    std::string body;
  } cases[] = {
      {kListPath + Query(kExact), "HTTP/1.1 200 OK",
       "{\"limit\":20,\"message\":\"success\",\"ok\":true,\"page\":1,\"rows\":["
       "{\"case_id\":700402,\"case_no\":\"TH-0002\",\"reported_at\":\"2024-06-16 18:00:00\","
       "\"status\":\"pending\",\"case_service_code\":\"BAT\",\"customer_name\":\"Ann \\\"Joy\\\"\","
       "\"customer_phone\":\"\",\"vehicle_label\":\"\",\"partner_ref\":\"\"},"
       "{\"case_id\":700401,\"case_no\":\"TH-0001\",\"reported_at\":\"2024-06-15 07:05:09\","
       "\"status\":\"completed\",\"case_service_code\":\"TOW\",\"customer_name\":\"สมชาย ใจดี\","
       "\"customer_phone\":\"0812345678\",\"vehicle_label\":\"1กข 2345 กรุงเทพมหานคร\","
       "\"partner_ref\":\"PO-9/<A&B>\"}"
       "],\"total\":2}\n"},
      {kSummaryPath + Query(kExact), "HTTP/1.1 200 OK",
       "{\"data\":{\"total_cases\":2,\"completed_cases\":1,\"canceled_cases\":0,"
       "\"pending_cases\":1},\"message\":\"success\",\"ok\":true}\n"},
      // A refused query, on each route.
      {kListPath, "HTTP/1.1 400 Bad Request", refused},
      {kSummaryPath, "HTTP/1.1 400 Bad Request", refused},
      // A failed request, on each route.
      {kListPath + Query(kMain, "date_from=2024/01/01"), "HTTP/1.1 500 Internal Server Error",
       failed},
      {kSummaryPath + Query(kMain, "date_from=2024/01/01"), "HTTP/1.1 500 Internal Server Error",
       failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Get(port_, c.target);
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

// --- Order and paging ---

TEST_F(ReportsTest, NewestFirstWithTiesByCaseIdDescending) {
  ExpectList(List(Query(kMain)), 1, 20, 8, kMainOrder);
}

TEST_F(ReportsTest, PagesContinueEachOther) {
  struct Case {
    int64_t page, limit;
    std::vector<int64_t> ids;
  };
  // Limit 4 splits the three cases of the same second across two pages.
  const Case cases[] = {
      {1, 4, {700106, 700105, 700104, 700107}},
      {2, 4, {700103, 700102, 700101, 700108}},
      {3, 4, kNone},
      {1, 3, {700106, 700105, 700104}},
      {2, 3, {700107, 700103, 700102}},
      {3, 3, {700101, 700108}},
      {4, 3, kNone},
      {7, 1, {700101}},
      {8, 1, {700108}},
      {9, 1, kNone},
      {1000, 20, kNone},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("page " + std::to_string(k.page) + " limit " + std::to_string(k.limit));
    ExpectList(List(Query(kMain, "page=" + std::to_string(k.page) +
                                     "&limit=" + std::to_string(k.limit))),
               k.page, k.limit, 8, k.ids);
  }
  // Walking the pages one case at a time yields the whole list once.
  std::vector<int64_t> walked;
  for (int page = 1; page <= 8; ++page) {
    const ListAnswer a =
        ParseList(List(Query(kMain, "limit=1&page=" + std::to_string(page))).body);
    walked.insert(walked.end(), a.ids.begin(), a.ids.end());
  }
  EXPECT_EQ(walked, kMainOrder);
}

TEST_F(ReportsTest, PagingIsNormalisedInTheAnswer) {
  struct Case {
    std::string query;
    int64_t page, limit;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"page=0&limit=0", 1, 20, kMainOrder},
      {"limit=1000", 1, 200, kMainOrder},
      {"page=-7", 1, 20, kMainOrder},
      {"limit=-1", 1, 20, kMainOrder},
      {"limit=200", 1, 200, kMainOrder},
      {"limit=201", 1, 200, kMainOrder},
      {"limit=9223372036854775807", 1, 200, kMainOrder},
      {"page=-9223372036854775808&limit=2", 1, 2, {700106, 700105}},
      {"page=-7&limit=3", 1, 3, {700106, 700105, 700104}},
      {"page=0002&limit=007", 2, 7, {700108}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    ExpectList(List(Query(kMain, k.query)), k.page, k.limit, 8, k.ids);
  }
}

TEST_F(ReportsTest, PartnerWithoutCasesGetsEmptyAnswers) {
  HttpResponse list = List(Query(kEmpty));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "{\"limit\":20,\"message\":\"success\",\"ok\":true,\"page\":1,\"rows\":[],\"total\":0}\n");
  HttpResponse summary = Summary(Query(kEmpty));
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body, SummaryBody(0, 0, 0, 0));
  // The largest partner id is still a valid one.
  ExpectList(List("?partner_company_id=9223372036854775807"), 1, 20, 0, kNone);
}

// --- Keyword ---

TEST_F(ReportsTest, KeywordSearchesFiveColumns) {
  ExpectFound(kKeyword, {
      {"keyword=QN-77", {700501}},            // case_no
      {"keyword=Wattana", {700502}},          // customer_name
      {"keyword=0899", {700503}},             // customer_phone
      {"keyword=Civic", {700504}},            // vehicle_label
      {"keyword=REF-Z9", {700505}},           // partner_ref
      {"keyword=" + Encode("สมศรี"), {700507}},  // Thai customer_name
      {"keyword=" + Encode("กข"), {700507}},  // Thai vehicle_label
      {"keyword=K-", {700507, 700506, 700505, 700504, 700503, 700502}},
      {"keyword=nowhere", kNone},
  });
}

TEST_F(ReportsTest, KeywordKeepsLikeWildcardsAndIsTrimmed) {
  ExpectFound(kKeyword, {
      {"keyword=a_c", {700506}},          // "_" is any one character: matches "Xabc"
      {"keyword=50%25", {700507}},        // "50%" matches "50x"
      {"keyword=%25", kKeywordOrder},     // "%" alone matches every text
      {"keyword=_", kKeywordOrder},       // every row has a non-empty case_no
      {"keyword=%20ab%20", {700506}},     // blanks around the word are trimmed
      {"keyword=+ab+", {700506}},         // "+" decodes to a blank
      {"keyword=%20%20", kKeywordOrder},  // blanks only: no keyword condition
      {"keyword=+++", kKeywordOrder},
      {"keyword=%09%0A", kKeywordOrder},
      {"keyword=", kKeywordOrder},
  });
}

// --- Status, service code and dates ---

TEST_F(ReportsTest, StatusAndServiceCodeMatchExactly) {
  ExpectFound(kMain, {
      {"status=completed", {700106, 700103, 700101}},
      {"status=pending", {700104, 700107}},
      {"status=%20canceled%20", {700102, 700108}},
      {"status=complete", kNone},  // no prefix match
      {"status=%25", kNone},       // no LIKE either
      {"status=%20%20", kMainOrder},
      {"case_service_code=TOW", {700105, 700107, 700103, 700101}},
      {"case_service_code=TIRE", {700106, 700102}},
      {"case_service_code=TO", kNone},
      {"case_service_code=_OW", kNone},
      {"status=completed&case_service_code=TIRE", {700106}},
      {"status=&case_service_code=", kMainOrder},
  });
}

TEST_F(ReportsTest, DateBoundsAreInclusiveOnTheDay) {
  ExpectFound(kMain, {
      // 700104 at 00:00:00 on the first day, 700105 at 23:59:59 on the last.
      {"date_from=2024-03-02&date_to=2024-03-03", {700105, 700104, 700107, 700103, 700102}},
      {"date_from=2024-03-03", {700106, 700105, 700104}},
      {"date_to=2024-03-01", {700101, 700108}},
      {"date_to=2024-02-29", {700108}},
      {"date_from=2024-03-04&date_to=2024-03-04", {700106}},
      {"date_from=2024-03-05", kNone},
      {"date_from=2024-03-04&date_to=2024-03-01", kNone},  // reversed: no error, no rows
      {"date_from=%202024-03-04%20", {700106}},
      {"date_from=+2024-03-04+", {700106}},
      {"date_to=2024-02-29%0A", {700108}},
      {"date_from=%20%20&date_to=", kMainOrder},
      {"date_from=2024-03-02&date_to=2024-03-02&status=pending", {700107}},
  });
}

TEST_F(ReportsTest, MalformedDatesFailBothRoutes) {
  struct Case {
    std::string query;
    const char* error;
  };
  const char* from = "date_from must be YYYY-MM-DD";
  const char* to = "date_to must be YYYY-MM-DD";
  const Case cases[] = {
      {"date_from=2024-1-5", from},
      {"date_from=2024-01-05T00:00", from},
      {"date_from=24-01-05", from},
      {"date_from=2024-01-05x", from},
      {"date_from=" + Encode("๒๕๖๗-๐๑-๐๑"), from},
      {"date_from=x&date_to=y", from},  // the first bound is checked first
      {"date_to=2024/01/01", to},
      {"date_to=2024-01-5", to},
      {"date_from=2024-03-01&date_to=20240301", to},
      {"date_to=2024-01-01%20x", to},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    for (const char* path : {kListPath, kSummaryPath}) {
      SCOPED_TRACE(path);
      HttpResponse r = Get(port_, path + Query(kMain, k.query));
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, InternalBody(k.error));
    }
  }
}

// --- Summary ---

TEST_F(ReportsTest, SummaryCountsFollowTheFilter) {
  struct Case {
    std::string query;
    int64_t total, completed, canceled, pending;
  };
  // kMain: completed 700101, 700103, 700106; canceled 700102, 700108;
  // pending 700104, 700107 and in_progress 700105 (neither of the two).
  const Case cases[] = {
      {"", 8, 3, 2, 3},
      {"status=completed", 3, 3, 0, 0},
      {"status=canceled", 2, 0, 2, 0},
      {"status=pending", 2, 0, 0, 2},
      {"status=in_progress", 1, 0, 0, 1},
      {"status=unknown", 0, 0, 0, 0},
      {"case_service_code=TOW", 4, 2, 0, 2},
      {"date_from=2024-03-02&date_to=2024-03-03", 5, 1, 1, 3},
      {"keyword=Main%2007", 1, 0, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    HttpResponse r = Summary(Query(kMain, k.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SummaryBody(k.total, k.completed, k.canceled, k.pending));
  }
}

TEST_F(ReportsTest, SummaryIgnoresPagingButStillChecksIt) {
  for (std::string paging : {"page=99&limit=5000", "page=2&limit=1", "page=-3&limit=0"}) {
    SCOPED_TRACE(paging);
    HttpResponse r = Summary(Query(kMain, paging));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SummaryBody(8, 3, 2, 3));
  }
  const struct {
    const char* paging;
    const char* message;
  } bad[] = {{"page=abc&limit=10", "page must be integer"}, {"limit=1.5", "limit must be integer"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.paging);
    HttpResponse r = Summary(Query(kMain, b.paging));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, BadRequestBody(b.message));
  }
}

// --- The query string as clients send it ---

TEST_F(ReportsTest, QueryStringIsDecodedAndChecked) {
  constexpr char kPartner[] = "partner_company_id is required";
  constexpr char kPage[] = "page must be integer";
  constexpr char kLimit[] = "limit must be integer";
  struct Case {
    std::string query;   // the whole query part of the target
    const char* fault;   // the 400 message, or nullptr when kMain is answered
    int64_t page;        // the page echoed when answered
  };
  const Case cases[] = {
      {"", kPartner, 0},
      {"?", kPartner, 0},
      {"?page=1&limit=20", kPartner, 0},
      {"?partner_company_id", kPartner, 0},
      {"?partner_company_id=", kPartner, 0},
      {"?partner_company_id=0", kPartner, 0},
      {"?partner_company_id=-1", kPartner, 0},
      {"?partner_company_id=abc", kPartner, 0},
      {"?partner_company_id=1.5", kPartner, 0},
      {"?partner_company_id=9223372036854775808", kPartner, 0},
      {"?partner_company_id=0x1b59", kPartner, 0},
      {"?partner_company_id=+7001", kPartner, 0},  // "+" is a blank
      {"?partner_company_id=7001%20", kPartner, 0},
      {"?partner_company_id=x&partner_company_id=7001", kPartner, 0},
      {"?partner_company_id=&partner_company_id=7001", kPartner, 0},
      {"?partner_company_id=7001;page=2", kPartner, 0},
      {"?Partner_Company_ID=7001", kPartner, 0},
      {"?partner_company_id=7001%ZZ", kPartner, 0},
      {"?partner_company_id=abc&page=abc", kPartner, 0},
      {"?partner_company_id=7001", nullptr, 1},
      {"?partner_company_id=%2B7001", nullptr, 1},
      {"?partner_company_id=007001", nullptr, 1},
      {"?partner_company_id=7001&partner_company_id=x", nullptr, 1},
      {"?partner%5Fcompany%5Fid=7001", nullptr, 1},
      {"?&&partner_company_id=7001&&", nullptr, 1},
      {"?partner_company_id=7001&keyword=50%", nullptr, 1},  // piece dropped: no filter
      {"?partner_company_id=7001&page=abc;x", nullptr, 1},   // piece dropped
      {"?partner_company_id=7001&page=1%ZZ", nullptr, 1},    // piece dropped
      {"?partner_company_id=7001&Page=abc", nullptr, 1},     // not our parameter
      {"?partner_company_id=7001&page", nullptr, 1},
      {"?partner_company_id=7001&page=&page=5", nullptr, 1},
      {"?partner_company_id=7001&page=%2B2", nullptr, 2},
      {"?partner_company_id=7001&page=5&page=abc", nullptr, 5},
      {"?partner_company_id=7001&page=abc", kPage, 0},
      {"?partner_company_id=7001&page=1_0", kPage, 0},
      {"?partner_company_id=7001&page=2.0", kPage, 0},
      {"?partner_company_id=7001&page=1e3", kPage, 0},
      {"?partner_company_id=7001&page=%202", kPage, 0},
      {"?partner_company_id=7001&page=+2", kPage, 0},
      {"?partner_company_id=7001&page=2%20", kPage, 0},
      {"?partner_company_id=7001&page=%2B%2B2", kPage, 0},
      {"?partner_company_id=7001&page=0x2", kPage, 0},
      {"?partner_company_id=7001&page=abc&limit=abc", kPage, 0},
      {"?partner_company_id=7001&limit=99999999999999999999", kLimit, 0},
      {"?partner_company_id=7001&limit=9223372036854775808", kLimit, 0},
      {"?partner_company_id=7001&limit=x", kLimit, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    HttpResponse list = List(k.query);
    HttpResponse summary = Summary(k.query);
    if (k.fault != nullptr) {
      EXPECT_EQ(list.status, 400);
      EXPECT_EQ(list.body, BadRequestBody(k.fault));
      EXPECT_EQ(summary.status, 400);
      EXPECT_EQ(summary.body, BadRequestBody(k.fault));
    } else {
      ExpectList(list, k.page, 20, 8, k.page == 1 ? kMainOrder : kNone);
      EXPECT_EQ(summary.status, 200);
      EXPECT_EQ(summary.body, SummaryBody(8, 3, 2, 3));
    }
  }
}

// --- Failures that reach the client ---

TEST_F(ReportsTest, NullPhoneFailsTheListButNotTheSummary) {
  const std::string error =
      "scan case row: sql: Scan error on column index 6, name \\\"customer_phone\\\": "
      "converting NULL to string is unsupported";
  for (std::string query : {"", "page=2&limit=1", "status=completed"}) {
    SCOPED_TRACE(query);
    HttpResponse r = List(Query(kNullPhone, query));
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body, InternalBody(error));
  }
  // Only the rows of the page are read: without 700301 the list is fine.
  ExpectList(List(Query(kNullPhone, "limit=1")), 1, 1, 2, {700302});
  ExpectList(List(Query(kNullPhone, "status=canceled")), 1, 20, 1, {700302});

  const struct {
    const char* query;
    std::string body;
  } summaries[] = {{"", SummaryBody(2, 1, 1, 0)}, {"status=completed", SummaryBody(1, 1, 0, 0)}};
  for (const auto& k : summaries) {
    SCOPED_TRACE(k.query);
    HttpResponse r = Summary(Query(kNullPhone, k.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.body);
  }
}

// --- Methods ---

TEST_F(ReportsTest, PostIsAnsweredLikeGet) {
  // A body that would change the answer if it were read as a form.
  const std::string form = "partner_company_id=7004&page=2&status=completed";
  const std::string targets[] = {
      kListPath + Query(kMain, "limit=3&page=2"),
      kSummaryPath + Query(kMain, "status=canceled"),
      std::string(kListPath),
      kListPath + Query(kMain, "date_to=bad"),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    HttpResponse get = Get(port_, target);
    HttpClient c(port_);
    HttpResponse post =
        c.Do("POST", target, "Content-Type: application/x-www-form-urlencoded\r\n", form);
    EXPECT_EQ(post.status_line, get.status_line);
    EXPECT_EQ(post.Header("Content-Type"), get.Header("Content-Type"));
    EXPECT_EQ(post.body, get.body);
    // The body was skipped, not taken for the next request.
    EXPECT_EQ(c.Do("GET", target).body, get.body);
  }
  // What the GETs above answered, so that equal answers mean the right ones.
  ExpectList(Get(port_, targets[0]), 2, 3, 8, {700107, 700103, 700102});
  EXPECT_EQ(Get(port_, targets[1]).body, SummaryBody(2, 0, 2, 0));
  EXPECT_EQ(Get(port_, targets[2]).body, BadRequestBody("partner_company_id is required"));
  EXPECT_EQ(Get(port_, targets[3]).body, InternalBody("date_to must be YYYY-MM-DD"));
}

}  // namespace
}  // namespace tarvelin::testing
