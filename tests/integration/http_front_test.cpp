// The HTTP front as a client sees it: health answer, cross-origin headers,
// OPTIONS handling, router answers, request-log lines, limits, keep-alive.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// One server is started for the whole suite, so its log keeps growing from test to test. A test
// that checks logging takes LogMark() before its requests and hands it to LogSince, which looks
// only at what came after. Tests open their own HttpClient where it matters what becomes of the
// connection.
class HttpFrontTest : public SharedServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  // The request-log lines written since `from` (prefix stripped), after
  // giving the server a moment to write the last one.
  static std::vector<std::string> LogSince(size_t from, size_t expect) {
    // `expect` is how many new lines to wait for, not a cap: whatever stands from `from` on is
    // returned, so the callers' exact size checks also fail on a surplus line. When too few lines
    // come, their ASSERT_EQ on the size stops them before they index log[0].
    auto lines = server_->WaitForLines(from + expect, 2s);
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) {
      auto rest = StripLogPrefix(lines[i]);
      EXPECT_TRUE(rest.has_value()) << "line without date-time prefix: " << lines[i];
      // A line without the prefix is kept whole, so the count stays right and the caller's message
      // can show it.
      out.push_back(rest.value_or(lines[i]));
    }
    return out;
  }

  // Applied to answers of 200, 204, 301 and 404 alike, since these headers do not depend on what
  // the router decided. The answer to OPTIONS * is checked for the opposite.
  static void ExpectCors(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
};

TEST_F(HttpFrontTest, StartUpLineComesFirst) {
  // Reads from the very first line rather than from a mark, so the result does not depend on which
  // tests ran before.
  auto lines = server_->LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(StripLogPrefix(lines[0]), "tarvelin started on :" + std::to_string(port_));
}

TEST_F(HttpFrontTest, HealthAnswersWithLocalTimeForEveryMethod) {
  // The pattern fixes the order of the members and the closing newline, and regex_match requires
  // it to cover the whole body.
  static const std::regex body(
      R"(^\{"message":"ok","ok":true,"time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}\n$)");
  // Lower-case "options" is not a preflight: it is routed like any method.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "options"}) {
    SCOPED_TRACE(method);
    HttpClient c(port_);
    const size_t before = LogMark();
    HttpResponse r = c.Do(method, "/health");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(std::regex_match(r.body, body)) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    ExpectCors(r);
    auto log = LogSince(before, 1);
    ASSERT_EQ(log.size(), 1u);
    // The method is logged as it was sent, so "options" stays in lower case. The units are
    // alternatives in a group, not a character class, because µ takes more than one byte in UTF-8.
    EXPECT_TRUE(std::regex_match(
        log[0], std::regex("^" + method + R"( /health \d+(\.\d+)?(ns|µs|ms|s)$)")))
        << log[0];
  }
}

TEST_F(HttpFrontTest, OptionsIsAnsweredByTheCorsWrapperAndNotLogged) {
  for (std::string path : {"/health", "/api/reports/cases/list", "/nowhere", "//x/../y"}) {
    SCOPED_TRACE(path);
    // The mark is taken before the OPTIONS request, yet two requests later exactly one new line is
    // expected, the GET's. That is what proves the OPTIONS request left no line.
    const size_t before = LogMark();
    HttpClient c(port_);
    // An unknown path gives no 404 here and "//x/../y" no redirect: the wrapper answers before the
    // router sees the path.
    HttpResponse r = c.Do("OPTIONS", path);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("Content-Length").has_value());
    ExpectCors(r);
    // The connection stays usable, and the next request is logged alone.
    EXPECT_EQ(c.Do("GET", "/health").status, 200);
    auto log = LogSince(before, 1);
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 tests only the start of the line, so 0u means "begins with". The space
    // after the path makes a longer path or a query fail the check.
    EXPECT_EQ(log[0].rfind("GET /health ", 0), 0u) << log[0];
  }
}

TEST_F(HttpFrontTest, OptionsAsteriskIsAnsweredByTheServerItself) {
  const size_t before = LogMark();
  HttpClient c(port_);
  // "*" names the server and not a path, so the answer differs from the one above: 200 with a zero
  // length instead of 204 without one, and no cross-origin headers.
  HttpResponse r = c.Do("OPTIONS", "*");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
  EXPECT_EQ(c.Do("GET", "/health?x=1").status, 200);
  auto log = LogSince(before, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("GET /health ", 0), 0u) << log[0];
}

TEST_F(HttpFrontTest, UncleanPathsAreRedirectedWithTheirQuery) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"//health", "/health"},
      {"/api//reports/cases/list?page=2", "/api/reports/cases/list?page=2"},
      {"/api/./reports/x/../cases/summary?a=1&b=2", "/api/reports/cases/summary?a=1&b=2"},
      {"/health/.", "/health"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    const size_t before = LogMark();
    HttpClient c(port_);
    HttpResponse r = c.Do("GET", k.target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.Header("Location"), k.location);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    // The link in the body is HTML, so its "&" is escaped while the Location header keeps it raw:
    // "a=1&b=2" there is "a=1&amp;b=2" here. In regex_replace's default format a lone "&" is an
    // ordinary character.
    EXPECT_EQ(r.body, "<a href=\"" + std::regex_replace(k.location, std::regex("&"), "&amp;") +
                          "\">Moved Permanently</a>.\n\n");
    ExpectCors(r);
    auto log = LogSince(before, 1);
    ASSERT_EQ(log.size(), 1u);
    // Without a '?' find gives npos and substr keeps the whole target. The log has the path as
    // requested, before cleaning: "GET //health ", not "GET /health ".
    const std::string path = k.target.substr(0, k.target.find('?'));
    EXPECT_EQ(log[0].rfind("GET " + path + " ", 0), 0u) << log[0];
  }
  // A redirect of another method has no body.
  HttpClient c(port_);
  HttpResponse r = c.Do("POST", "//health");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.body, "");
  // The follow-up request is routed normally.
  EXPECT_EQ(Get(port_, "/api/reports/cases/list?page=2").status, 400);
}

TEST_F(HttpFrontTest, UnknownPathsGetThePlainNotFound) {
  // Near misses of real routes: a trailing slash is not redirected away, a prefix of a route is no
  // route, and case counts.
  for (std::string path : {"/health/", "/nope", "/api/reports/cases", "/HEALTH"}) {
    SCOPED_TRACE(path);
    const size_t before = LogMark();
    HttpResponse r = Get(port_, path + "?q=1");
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    ExpectCors(r);
    auto log = LogSince(before, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("GET " + path + " ", 0), 0u) << log[0];
  }
}

TEST_F(HttpFrontTest, LogShowsTheDecodedPathWithoutQuery) {
  const size_t before = LogMark();
  // %61 is "a", so the encoded path reaches the /health route and is logged in its decoded form.
  Get(port_, "/he%61lth?probe=1");
  auto log = LogSince(before, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("GET /health ", 0), 0u) << log[0];
}

TEST_F(HttpFrontTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient c(port_);
  // All four requests go out in one send, before any answer is read. Their expected statuses all
  // differ (200, 404, 204, 400), so two swapped answers would show.
  c.Send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/reports/cases/list HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().status, 204);
  HttpResponse last = c.Read();
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, "{\"message\":\"partner_company_id is required\",\"ok\":false}\n");
}

TEST_F(HttpFrontTest, RequestBodyIsIgnoredAndSkipped) {
  HttpClient c(port_);
  HttpResponse r = c.Do("POST", "/health", "Content-Type: text/plain\r\n", std::string(5000, 'x'));
  EXPECT_EQ(r.status, 200);
  // The skipped body must not be read as the next request.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

TEST_F(HttpFrontTest, OversizedHeaderGets431) {
  HttpClient c(port_);
  // The one value has 1,048,576 + 4,096 = 1,052,672 bytes, which alone puts the header past 1 MiB.
  // The exact limit is not probed.
  c.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 4096, 'a') +
         "\r\n\r\n");
  HttpResponse r = c.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.PeerClosed(5s));
}

TEST_F(HttpFrontTest, MalformedRequestsGet400AndTheConnectionCloses) {
  // In turn: no valid request line, an unsupported version, a percent escape that is not hex, and
  // a target without its leading slash.
  for (std::string raw : {"NOT A REQUEST\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n",
                          "GET /he%zzlth HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET health HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    const size_t before = LogMark();
    HttpClient c(port_);
    c.Send(raw);
    HttpResponse r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed(5s));
    // Nothing is waited for, as no line is expected: a request that fails to parse is not logged.
    EXPECT_EQ(LogSince(before, 0).size(), 0u);
  }
}

TEST_F(HttpFrontTest, Http10ClosesUnlessKeptAlive) {
  {
    HttpClient c(port_);
    c.Send("GET /health HTTP/1.0\r\n\r\n");
    HttpResponse r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_TRUE(c.PeerClosed(5s));
  }
  // With keep-alive asked for, the same connection must carry a second HTTP/1.0 request.
  HttpClient c(port_);
  c.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpResponse r = c.Read();
  EXPECT_EQ(r.Header("Connection"), "keep-alive");
  c.Send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
}

TEST_F(HttpFrontTest, HeadHasHeadersButNoBody) {
  HttpClient c(port_);
  HttpResponse r = c.Do("HEAD", "/health");
  EXPECT_EQ(r.status, 200);
  // The length a GET would have: 33 bytes up to and including "time":, 21 for the quoted
  // 19-character time, then the brace and the newline, 56 in all. Changing the health body means
  // changing this number.
  EXPECT_EQ(r.Header("Content-Length"), "56");
  // Body bytes sent after the HEAD answer would be read here as the start of the next one.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

// A header that trickles in slower than the header limit is cut off.
TEST_F(HttpFrontTest, SlowHeaderIsCutOff) {
  HttpClient c(port_);
  c.Send("GET /health HTTP/1.1\r\n");
  // The blank line never comes. Open after 8 s and closed within 4 s more puts the cut-off between
  // about 8 and 12 s, so a changed header limit must stay in that window or these waits must move.
  EXPECT_FALSE(c.PeerClosed(8s));
  EXPECT_TRUE(c.PeerClosed(4s));
}

}  // namespace
}  // namespace tarvelin::testing
