// Bearer-token access as a client sees it: the real service with
// AUTH_JWT_KEY_FILE set, against the test database, beside one without it
// whose answers a trusted caller must get byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../tokens/test_tokens.h"
#include "harness.h"
#include "json_lines.h"
#include "scrape.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kList = "/api/reports/cases/list";
const std::string kSummary = "/api/reports/cases/summary";
// The largest signed 64-bit value, 2^63 - 1, kept as text so that the SQL, the token's claim and
// the query all carry the same digits. Read as a double it would round to 9223372036854775808, so
// a match on this partner shows that the id was not rounded on the way.
constexpr char kEdge[] = "9223372036854775807";

// Run before the insert, to clear what an interrupted run left behind, and again at the end. A new
// fixture row needs a case_id within 780000 to 780099, or it stays in the table after the suite.
constexpr char kDeleteRows[] = "DELETE FROM service_cases WHERE case_id BETWEEN 780000 AND 780099";

class BearerAccessTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Both services get the same database settings and differ in
  // their ports, the three AUTH_ settings and ADMIN_ADDR, so a difference between their report
  // answers comes down to the token check.
  static void SetUpTestSuite() {
    keys_ = new TestKeys();
    FixtureDb db(TestDb::Get().name);
    db.Exec(kDeleteRows);
    // Partner 7801 has two cases, 7802 has one and the edge partner has one. A token that grants
    // some of these partners can thus be tried against another that really has rows.
    db.Exec(
        "INSERT INTO service_cases (case_id, partner_company_id, case_no, reported_at, status, "
        "case_service_code, customer_name, customer_phone, vehicle_label, partner_ref) VALUES "
        "(780001, 7801, 'C-1', '2025-01-02 10:00:00', 'completed', 'TOW', 'Somchai', "
        "'0812345678', 'Vios', 'R-1'), "
        "(780002, 7801, 'C-2', '2025-01-03 11:00:00', 'pending', 'TOW', 'Suda', '0899999999', "
        "'Yaris', 'R-2'), "
        "(780003, 7802, 'C-3', '2025-01-04 12:00:00', 'pending', 'FIX', 'Anan', '0811111111', "
        "'City', 'R-3'), "
        "(780004, " +
        std::string(kEdge) +
        ", 'C-4', '2025-01-05 13:00:00', 'canceled', 'TOW', 'Edge', '0800000000', 'Jazz', "
        "'R-4')");
    port_ = FreePort();
    admin_ = FreePort();
    auto env = TestDb::Get().ServiceEnv(std::to_string(port_));
    env["AUTH_JWT_KEY_FILE"] = keys_->Path("rsa_public");
    env["AUTH_AUDIENCE"] = "reports";
    env["AUTH_ISSUER"] = "https://id.test";
    // Just the guarded service is given an admin address; the metrics test scrapes its counters
    // there.
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_);
    guarded_ = new ServerProcess();
    guarded_->StartServing(env, port_);
    open_port_ = FreePort();
    open_ = new ServerProcess();
    open_->StartServing(TestDb::Get().ServiceEnv(std::to_string(open_port_)), open_port_);
  }
  // Stops both services before the keys and the rows they were started with go away. If set-up
  // ended early, a pointer may still be null, and delete does nothing on null.
  static void TearDownTestSuite() {
    delete guarded_;
    delete open_;
    delete keys_;
    FixtureDb(TestDb::Get().name).Exec(kDeleteRows);
  }

  // An RS256 token for the service's audience and issuer, valid for ten
  // minutes, with `members` added to its payload.
  static std::string Token(const std::string& members, const std::string& key = "rsa_private",
                           const std::string& alg = "RS256") {
    return SignToken(alg, keys_->Text(key),
                     "{\"aud\":\"reports\",\"iss\":\"https://id.test\",\"exp\":" +
                         std::to_string(Now() + 600) + "," + members + "}");
  }
  // The line brings its own CRLF, so header lines can be joined by plain concatenation: Bearer(t)
  // + Bearer(t) is a request with two Authorization fields.
  static std::string Bearer(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
  }

  // Asks the guarded service through a new client each time, so no case depends on the client that
  // an earlier one used. `headers` is either empty or whole lines, each ending in CRLF.
  static HttpResponse Ask(const std::string& target, const std::string& headers) {
    HttpClient c(port_);
    return c.Do("GET", target, headers);
  }

  // Shared by all tests of the suite: set-up assigns these and the tests just read them. The
  // guarded service therefore carries its log and counters from one test to the next, which is why
  // tests that count lines or requests compare with a value taken first.
  static inline TestKeys* keys_ = nullptr;
  static inline ServerProcess* guarded_ = nullptr;
  static inline ServerProcess* open_ = nullptr;
  static inline int port_ = 0;
  static inline int admin_ = 0;
  static inline int open_port_ = 0;
};

// The exact body of a refusal, with its keys in this order and the closing newline, since callers
// compare it byte for byte. The message is not escaped, so it must hold no quote or backslash.
std::string Refusal(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"ok\":false}\n";
}

TEST_F(BearerAccessTest, AnswersATableOfCallers) {
  // Grants two partners, 7801 and the edge id, as an array of JSON numbers. Partner 7802 is left
  // out on purpose: the 403 cases ask for it with this same token.
  const std::string mine = Token("\"partner_company_ids\":[7801," + std::string(kEdge) + "]");
  const std::string invalid = "Bearer error=\"invalid_token\"";
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
    // The expected WWW-Authenticate value; nullopt means that the header must be absent. A request
    // without credentials gets the bare "Bearer", a refused token adds invalid_token, and a good
    // token for the wrong partner adds insufficient_scope.
    std::optional<std::string> challenge;
    std::string body;  // empty: the open service's answer
  };
  // Each refusal changes one thing against the accepted requests, so its message can be put down
  // to that one fault. The cases with an empty body cover the accepted requests and also the bad
  // queries, whose 400 must read the same with and without the token check.
  const Case cases[] = {
      {"list", kList + "?partner_company_id=7801", Bearer(mine), 200, std::nullopt, ""},
      {"summary", kSummary + "?partner_company_id=7801", Bearer(mine), 200, std::nullopt, ""},
      {"partner at the 64-bit edge", kList + "?partner_company_id=" + kEdge, Bearer(mine), 200,
       std::nullopt, ""},
      {"lower-case scheme", kList + "?partner_company_id=7801",
       "Authorization: bearer " + mine + "\r\n", 200, std::nullopt, ""},
      {"claim a number", kSummary + "?partner_company_id=7802",
       Bearer(Token("\"partner_company_ids\":7802")), 200, std::nullopt, ""},
      {"ES256 to an RSA key", kList + "?partner_company_id=7801",
       Bearer(Token("\"partner_company_ids\":7801", "ec_private", "ES256")), 401, invalid,
       Refusal("token algorithm is not accepted for this key")},
      {"another partner", kList + "?partner_company_id=7802", Bearer(mine), 403,
       "Bearer error=\"insufficient_scope\"",
       Refusal("token does not grant this partner_company_id")},
      {"another partner, summary", kSummary + "?partner_company_id=7802", Bearer(mine), 403,
       "Bearer error=\"insufficient_scope\"",
       Refusal("token does not grant this partner_company_id")},
      {"no token", kList + "?partner_company_id=7801", "", 401, "Bearer",
       Refusal("missing bearer token")},
      {"no token, summary", kSummary + "?partner_company_id=7801", "", 401, "Bearer",
       Refusal("missing bearer token")},
      {"junk after the token", kList + "?partner_company_id=7801",
       "Authorization: Bearer " + mine + " junk\r\n", 401, invalid,
       Refusal("malformed bearer token")},
      {"two Authorization fields", kList + "?partner_company_id=7801",
       Bearer(mine) + Bearer(mine), 401, invalid, Refusal("more than one Authorization header")},
      {"basic", kList + "?partner_company_id=7801", "Authorization: Basic dTpw\r\n", 401, invalid,
       Refusal("Authorization header is not a bearer token")},
      {"a stranger's key", kList + "?partner_company_id=7801",
       Bearer(Token("\"partner_company_ids\":7801", "other_rsa_private")), 401, invalid,
       Refusal("token signature is invalid")},
      {"RSA public key as an HMAC secret", kList + "?partner_company_id=7801",
       Bearer(Token("\"partner_company_ids\":7801", "rsa_public", "HS256")), 401, invalid,
       Refusal("token algorithm is not accepted for this key")},
      {"expired", kList + "?partner_company_id=7801",
       Bearer(SignToken("RS256", keys_->Text("rsa_private"),
                        "{\"aud\":\"reports\",\"iss\":\"https://id.test\",\"exp\":" +
                            std::to_string(Now() - 60) + ",\"partner_company_ids\":7801}")),
       401, invalid, Refusal("token has expired")},
      {"wrong audience", kList + "?partner_company_id=7801",
       Bearer(SignToken("RS256", keys_->Text("rsa_private"),
                        "{\"aud\":\"billing\",\"iss\":\"https://id.test\",\"exp\":" +
                            std::to_string(Now() + 60) + ",\"partner_company_ids\":7801}")),
       401, invalid, Refusal("token audience is not accepted")},
      // The query's own checks come first: a bad query reads as without tokens.
      {"bad query, no token", kList + "?partner_company_id=x", "", 400, std::nullopt, ""},
      {"bad query, bad token", kSummary + "?page=x&partner_company_id=7802", Bearer("x.y.z"), 400,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = Ask(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    if (c.body.empty()) {
      // The open service gets the same target without any header, and its answer is the expected
      // body. Its status is asserted first, because equal bodies would prove little if the open
      // service had failed too; a mismatch ends the whole test, not just this case.
      const HttpResponse open = Get(open_port_, c.target);
      ASSERT_EQ(open.status, c.status);
      EXPECT_EQ(r.body, open.body);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The rows came from the database: the edge partner has its one case.
  EXPECT_NE(Ask(kList + "?partner_company_id=" + kEdge, Bearer(mine)).body.find("\"C-4\""),
            std::string::npos);
}

TEST_F(BearerAccessTest, HealthPreflightsAndOtherPathsStayOpen) {
  EXPECT_EQ(Ask("/health", "").status, 200);
  EXPECT_EQ(Ask("/nowhere", "").status, 404);
  HttpClient c(port_);
  // A browser sends a preflight without the Authorization header, so the service must answer it
  // without a token. A 401 here would keep the browser from sending the real request at all. The
  // allowed headers must include Authorization for the same reason.
  const HttpResponse pre = c.Do("OPTIONS", kList + "?partner_company_id=7801",
                                "Origin: https://app.example\r\n"
                                "Access-Control-Request-Method: GET\r\n"
                                "Access-Control-Request-Headers: authorization\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(pre.Header("WWW-Authenticate"), std::nullopt);
}

// Tokens are credentials: the log shows method and path as ever, whatever
// the token was worth.
TEST_F(BearerAccessTest, TheLogNeverHoldsATokenText) {
  const std::string good = Token("\"partner_company_ids\":7801");
  const std::string stranger = Token("\"partner_company_ids\":7801", "other_rsa_private");
  // The log already holds start-up lines and perhaps those of earlier tests, so the lines of this
  // test are found by their offset from here.
  const size_t before = guarded_->LogLines().size();
  EXPECT_EQ(Ask(kList + "?partner_company_id=7801", Bearer(good)).status, 200);
  EXPECT_EQ(Ask(kList + "?partner_company_id=7802", Bearer(good)).status, 403);
  EXPECT_EQ(Ask(kSummary + "?partner_company_id=7801", Bearer(stranger)).status, 401);
  // A marker request, sent last to a path nobody else asks for. Once its line is the last in the
  // log, the lines of the three requests before it are expected to be there too.
  EXPECT_EQ(Get(port_, "/log-mark-bearer").status, 404);
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitUntil(2s, [&] {
    // Filled anew on each poll and captured by reference, so after the wait it holds the very
    // snapshot that met the condition.
    lines = guarded_->LogLines();
    return !lines.empty() && lines.back().find("/log-mark-bearer") != std::string::npos;
  }));
  // Three report requests and the marker make four lines, so a refusal may not add a line of its
  // own. With 5 lines before, the requests are at 5, 6 and 7 and the marker is at 8.
  ASSERT_EQ(lines.size(), before + 4);
  // The space after each path matters: it shows that the path ends there and that the query was
  // not logged. A line with "list?partner_company_id=7801" would not match.
  const std::string want[] = {"GET " + kList + " ", "GET " + kList + " ", "GET " + kSummary + " "};
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<std::string> text = StripLogPrefix(lines[before + i]);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(want[i], 0), 0u) << *text;
  }
  // Searches the whole log and not just the new lines. A token cut short in the log would escape a
  // search for its full text, so each part between the dots is looked for by itself.
  for (const std::string& line : lines) {
    for (const std::string& token : {good, stranger}) {
      // No whole token, and none of its three parts.
      for (size_t from = 0, dot; from < token.size(); from = dot + 1) {
        dot = token.find('.', from);
        // The last part has no dot after it, so its end is the end of the token. For "aa.b.c" the
        // parts start at 0, 3 and 5; then `from` becomes 7, past the size of 6, and the loop ends.
        if (dot == std::string::npos) dot = token.size();
        EXPECT_EQ(line.find(token.substr(from, dot - from)), std::string::npos) << line;
      }
    }
  }
}

TEST_F(BearerAccessTest, MetricsCountRefusalsByRoute) {
  // A route and code pair that the scrape does not list counts as 0, so the differences below also
  // work for a pair first seen during this test.
  const auto count = [](const Scrape& s, const std::string& route, const std::string& code) {
    return s.Value("tarvelin_http_requests_total", {{"route", route}, {"code", code}}).value_or(0);
  };
  // Scrapes until no request is in flight, so that one still being finished is not missed by the
  // counts. A scrape that lacks the gauge does not pass as settled, because an empty optional is
  // not equal to 0.
  const auto settled = [] {
    Scrape s;
    EXPECT_TRUE(WaitUntil(2s, [&] {
      s = ScrapeMetrics(admin_);
      return s.Value("tarvelin_http_requests_in_flight") == 0;
    }));
    return s;
  };
  const Scrape before = settled();
  const std::string token = Token("\"partner_company_ids\":7801");
  // The four counts are 3, 2, 1 and 4, all different, so a refusal booked under the wrong route or
  // code shows up. The 401s come from a missing token on one route and a malformed one on the
  // other.
  for (int i = 0; i < 3; ++i) Ask(kList + "?partner_company_id=7801", "");
  for (int i = 0; i < 2; ++i) Ask(kSummary + "?partner_company_id=7801", Bearer("a.b.c"));
  Ask(kList + "?partner_company_id=7802", Bearer(token));
  for (int i = 0; i < 4; ++i) Ask(kSummary + "?partner_company_id=7802", Bearer(token));
  const Scrape after = settled();
  // Counters run on from earlier tests, so the difference between the two scrapes is checked and
  // not the total.
  EXPECT_EQ(count(after, kList, "401") - count(before, kList, "401"), 3);
  EXPECT_EQ(count(after, kSummary, "401") - count(before, kSummary, "401"), 2);
  EXPECT_EQ(count(after, kList, "403") - count(before, kList, "403"), 1);
  EXPECT_EQ(count(after, kSummary, "403") - count(before, kSummary, "403"), 4);
}

TEST_F(BearerAccessTest, StartUpNamesTheKey) {
  const std::vector<std::string> lines = guarded_->LogLines();
  // Asserted, not just expected, because the next check reads lines[1].
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(StripLogPrefix(lines[1]),
            "reports need bearer tokens: RSA 2048-bit public key (RS256, RS384, RS512), partners "
            "in claim partner_company_ids");
  // Without a key file, start-up logs as ever: no such line.
  for (const std::string& line : open_->LogLines()) {
    EXPECT_EQ(line.find("bearer"), std::string::npos) << line;
  }
}

TEST_F(BearerAccessTest, CheckReadsTheKeyAsServingDoes) {
  auto env = TestDb::Get().ServiceEnv(std::to_string(FreePort()));
  // An EC key, unlike the suite's RSA key, so the tokens line must come from the file named here.
  // The comparison stops after "database: ", as the rest depends on the test database.
  env["AUTH_JWT_KEY_FILE"] = keys_->Path("ec_public");
  ServerProcess good;
  good.Start(env, std::nullopt, {"--check"});
  EXPECT_EQ(good.WaitExit(20s), 0);
  EXPECT_EQ(good.Output().rfind("settings: ok\ntokens: EC P-256 public key (ES256)\ndatabase: ", 0),
            0u)
      << good.Output();
  // The same settings with a private key in place of the public one. Standard output must stay
  // empty, without even "settings: ok", since the key is read as part of the settings.
  env["AUTH_JWT_KEY_FILE"] = keys_->Path("rsa_private");
  ServerProcess bad;
  bad.Start(env, std::nullopt, {"--check"});
  EXPECT_EQ(bad.WaitExit(20s), 1);
  EXPECT_EQ(bad.Output(), "");
  EXPECT_EQ(bad.LogLines(), std::vector<std::string>{
                                "tarvelin: check failed: load config failed: AUTH_JWT_KEY_FILE: " +
                                keys_->Path("rsa_private") +
                                ": holds a private key: give the public key only"});
}

// The json log shows each refusal's status, and no token either.
TEST_F(BearerAccessTest, JsonLogShowsRefusalsWithoutTokens) {
  // This test needs a service of its own because the log format is given at start-up. No audience
  // or issuer is set here, and a token that carries both is still accepted.
  const int port = FreePort();
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  env["AUTH_JWT_KEY_FILE"] = keys_->Path("rsa_public");
  env["LOG_FORMAT"] = "json";
  ServerProcess p;
  p.StartServing(env, port);
  const std::string token = Token("\"partner_company_ids\":7801");
  // Pairs with `headers` and `statuses` by index: a granted partner gives 200, another partner
  // with the same token gives 403, and no token gives 401.
  const std::string asks[] = {"?partner_company_id=7801", "?partner_company_id=7802",
                              "?partner_company_id=7801"};
  const std::string headers[] = {Bearer(token), Bearer(token), ""};
  for (size_t i = 0; i < 3; ++i) HttpClient(port).Do("GET", kList + asks[i], headers[i]);
  std::vector<JsonObject> requests;
  ASSERT_TRUE(WaitUntil(2s, [&] {
    // Each poll parses the whole log again, so without this the requests found by an earlier poll
    // would be counted twice. Lines that are not JSON or have no path, such as those from
    // start-up, are passed over.
    requests.clear();
    for (const auto& line : ParseJsonLines(p.LogLines())) {
      if (line && line->count("path") != 0) requests.push_back(*line);
    }
    return requests.size() == 3;
  }));
  const std::string statuses[] = {"200", "403", "401"};
  for (size_t i = 0; i < 3; ++i) {
    // The status must be a JSON number, not a string, and the path must come without its query.
    // The requests were sent one after another, so their lines are taken in the same order.
    EXPECT_EQ(requests[i]["status"], JsonNumber(statuses[i]));
    EXPECT_EQ(requests[i]["path"], JsonText(kList));
    EXPECT_EQ(requests[i].count("cause"), 0u);
  }
  for (const std::string& line : p.LogLines()) {
    // Looks for the signature, the text after the last dot, and below it for the header, the text
    // before the first one.
    EXPECT_EQ(line.find(token.substr(token.rfind('.') + 1)), std::string::npos) << line;
    EXPECT_EQ(line.find(token.substr(0, token.find('.'))), std::string::npos) << line;
  }
}

// Each case ends start-up with one line naming the setting, status 1.
TEST_F(BearerAccessTest, FaultySettingsEndStartUp) {
  const std::string base = "load config failed: AUTH_JWT_KEY_FILE: ";
  struct Case {
    // Laid over the test database's settings, which are built afresh for each case, so one case's
    // fault cannot reach the next.
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{{"AUTH_JWT_KEY_FILE", keys_->Path("missing")}},
       base + keys_->Path("missing") + ": No such file or directory"},
      {{{"AUTH_JWT_KEY_FILE", keys_->Path("short_rsa_public")}},
       base + keys_->Path("short_rsa_public") +
           ": an RSA key of 1024 bits is too short (at least 2048)"},
      {{{"AUTH_JWT_KEY_FILE", keys_->Path("ec_private")}},
       base + keys_->Path("ec_private") + ": holds a private key: give the public key only"},
      {{{"AUTH_JWT_KEY_FILE", keys_->Path("short_secret")}},
       base + keys_->Path("short_secret") +
           ": an HMAC secret of 31 bytes is too short (at least 32)"},
      {{{"AUTH_ISSUER", "https://id.test"}},
       "load config failed: AUTH_ISSUER: set without AUTH_JWT_KEY_FILE, which turns the check "
       "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto env = TestDb::Get().ServiceEnv(std::to_string(FreePort()));
    for (const auto& [k, v] : c.env) env[k] = v;
    ServerProcess p;
    // Start is used here and not StartServing, because this process is meant to end and never
    // serve.
    p.Start(env);
    EXPECT_EQ(p.WaitExit(20s), 1);
    const std::vector<std::string> lines = p.LogLines();
    // Exactly one line: the fault is reported once and nothing is logged before it. The assertion
    // also guards the read of lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(StripLogPrefix(lines[0]), c.line);
  }
}

}  // namespace
}  // namespace tarvelin::testing
