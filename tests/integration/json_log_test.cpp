// The json log format (LOG_FORMAT=json): every line, the service's own and
// each request's, is one JSON object that a strict parser reads, whatever
// the client sent; a request's line says how it ended, and why when it
// failed or was cut off, under the id that its answer echoes.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "harness.h"
#include "json_lines.h"
#include "slow_cases.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kLocalTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\+07:00$)");
const std::regex kMadeId(R"(^[0-9a-f]{16}-[0-9a-f]+$)");

// The keys of an object.
std::set<std::string> Keys(const JsonObject& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o) out.insert(k);
  return out;
}

// A member's value; a missing one is an empty value of no type.
JsonValue Member(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  return it == o.end() ? JsonValue() : it->second;
}

// Every line parsed; each a line of the service's own, {"time","message"},
// or a request's, with "method". The request lines come back.
std::vector<JsonObject> RequestLines(const std::vector<std::string>& lines) {
  std::vector<JsonObject> requests;
  for (const std::optional<JsonObject>& o : ParseJsonLines(lines)) {
    if (!o) continue;
    const auto time = o->find("time");
    EXPECT_TRUE(time != o->end() && std::regex_match(time->second.text, kLocalTime))
        << (time == o->end() ? "no time" : time->second.text);
    if (o->count("method") != 0) {
      requests.push_back(*o);
    } else {
      EXPECT_EQ(Keys(*o), (std::set<std::string>{"time", "message"}));
    }
  }
  return requests;
}

// The cases of a table reach into the fixture, so its members are public.
class JsonLogTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { slow_ = new SlowCases(); }
  static void TearDownTestSuite() {
    delete slow_;
    slow_ = nullptr;
  }

  // Starts a service on the slow database that logs in json, in a zone
  // seven hours east of UTC; the one before it, if any, is stopped.
  void Start(const std::map<std::string, std::string>& changes) {
    port_ = FreePort();
    auto env = SlowCases::Env(port_);
    env["LOG_FORMAT"] = "json";
    env["TZ"] = "Asia/Bangkok";
    for (const auto& [k, v] : changes) env[k] = v;
    server_ = std::make_unique<ServerProcess>();
    server_->StartServing(env, port_);
  }

  // The slow list, cut off by `cutting`, which returns once it is over.
  std::optional<HttpResponse> CutOff(const std::function<void(HttpClient&)>& cutting) {
    HttpClient c(port_);
    c.Send(SlowCases::kSlowList);
    SlowCases::WaitForStatements(1);
    cutting(c);
    EXPECT_TRUE(SlowCases::StatementsGoneWithin(3000ms)) << SlowCases::ServiceThreads();
    return std::nullopt;
  }

  static inline SlowCases* slow_ = nullptr;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

struct RequestCase {
  std::string name;
  std::map<std::string, std::string> settings;
  // Makes one request that is logged; its answer, or nullopt without one.
  std::function<std::optional<HttpResponse>(JsonLogTest&)> act;
  std::string method;
  std::string path;                   // as the line shows it, escaped
  std::optional<std::string> status;  // answered
  std::string outcome;                // cut off
  std::string cause;                  // what the cause starts with; empty: none
  std::string request_id;             // the caller's; empty: one the service made
};

// The slow list, failed by the database: the server gives its statement up.
std::optional<HttpResponse> Slow500(HttpClient& c) {
  c.Send(SlowCases::kSlowList);
  SlowCases::WaitForStatements(1);
  SlowCases::InterruptStatements();
  return c.Read();
}

// The "error" an answer's envelope carries, read by the same parser.
std::string EnvelopeError(const HttpResponse& r) {
  std::string body = r.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  const std::optional<JsonObject> o = ParseJsonLines({body}).front();
  const auto e = o ? o->find("error") : JsonObject::const_iterator();
  return o && e != o->end() ? e->second.text : "";
}

// One request's line against its case, and against its answer if it had one.
void ExpectLine(const RequestCase& k, const JsonObject& line,
                const std::optional<HttpResponse>& answer) {
  std::set<std::string> keys = {"time",  "method", "path",      "duration_ms",
                                "bytes", "client", "request_id"};
  keys.insert(k.status ? "status" : "outcome");
  if (!k.cause.empty()) keys.insert("cause");
  EXPECT_EQ(Keys(line), keys);
  EXPECT_EQ(Member(line, "method"), JsonText(k.method));
  EXPECT_EQ(Member(line, "path"), JsonText(k.path));
  if (k.status) {
    EXPECT_EQ(Member(line, "status"), JsonNumber(*k.status));
  } else {
    EXPECT_EQ(Member(line, "outcome"), JsonText(k.outcome));
  }
  const std::string cause = Member(line, "cause").text;
  EXPECT_EQ(cause.rfind(k.cause, 0), 0u) << cause;
  const JsonValue duration = Member(line, "duration_ms");
  EXPECT_EQ(duration.type, JsonValue::kNumber);
  EXPECT_GE(std::stod("0" + duration.text), 0);
  const std::string client = Member(line, "client").text;
  EXPECT_EQ(client.rfind("127.0.0.1:", 0), 0u) << client;
  const std::string id = Member(line, "request_id").text;
  if (k.request_id.empty()) {
    EXPECT_TRUE(std::regex_match(id, kMadeId)) << id;
  } else {
    EXPECT_EQ(id, k.request_id);
  }
  if (!answer) {
    EXPECT_EQ(Member(line, "bytes"), JsonNumber("0"));
    return;
  }
  EXPECT_EQ(answer->Header("X-Request-Id"), id);
  EXPECT_EQ(Member(line, "bytes"), JsonNumber(std::to_string(answer->body.size())));
  // A failure's cause is the one its answer carries.
  if (answer->status >= 500) {
    EXPECT_EQ(cause, EnvelopeError(*answer));
  }
}

TEST_F(JsonLogTest, EachEndingHasItsLine) {
  const std::string list = "/api/reports/cases/list";
  const RequestCase cases[] = {
      {"answered", {},
       [](JsonLogTest& t) -> std::optional<HttpResponse> {
         HttpClient c(t.port_);
         return c.Do("GET", "/health", "X-Request-Id: trace-42.a:b_c\r\n");
       },
       "GET", "/health", "200", "", "", "trace-42.a:b_c"},
      {"answered, body left out", {},
       [](JsonLogTest& t) -> std::optional<HttpResponse> {
         HttpClient c(t.port_);
         return c.Do("HEAD", "/health");
       },
       "HEAD", "/health", "200", "", "", ""},
      {"failed with its cause", {},
       [](JsonLogTest& t) -> std::optional<HttpResponse> {
         HttpClient c(t.port_);
         return Slow500(c);
       },
       "GET", list, "500", "", "count cases: ", ""},
      {"hostile path and id", {},
       [](JsonLogTest& t) -> std::optional<HttpResponse> {
         HttpClient c(t.port_);
         return c.Do("GET", "/bad%0a%ff%e2%80%ae%22q\\n", "X-Request-Id: two words\r\n");
       },
       "GET", "/bad\\n\\xff\\xe2\\x80\\xae\"q\\\\n", "404", "", "", ""},
      {"write limit", {{"HTTP_WRITE_TIMEOUT", "1s"}},
       [](JsonLogTest& t) {
         return t.CutOff([](HttpClient& c) { EXPECT_EQ(c.RestUntilClosed(5s), ""); });
       },
       "GET", list, std::nullopt, "write_timeout",
       "HTTP_WRITE_TIMEOUT (1s) passed before the answer was written", ""},
      {"client gone", {},
       [](JsonLogTest& t) { return t.CutOff([](HttpClient& c) { c.Close(); }); },
       "GET", list, std::nullopt, "client_gone",
       "the client closed the connection before the answer", ""},
      {"shutdown", {{"SHUTDOWN_TIMEOUT", "300ms"}},
       [](JsonLogTest& t) {
         return t.CutOff([&t](HttpClient& c) {
           ASSERT_TRUE(t.server_->Signal(SIGTERM));
           EXPECT_EQ(c.RestUntilClosed(5s), "");
           EXPECT_EQ(t.server_->WaitExit(5s), std::optional<int>(0));
         });
       },
       "GET", list, std::nullopt, "shutdown",
       "the service stopped: SHUTDOWN_TIMEOUT passed before the answer was written", ""},
  };
  for (const RequestCase& k : cases) {
    SCOPED_TRACE(k.name);
    Start(k.settings);
    const std::optional<HttpResponse> answer = k.act(*this);
    std::vector<JsonObject> requests;
    WaitUntil(5s, [&] { return !(requests = RequestLines(server_->LogLines())).empty(); });
    ASSERT_EQ(requests.size(), 1u);
    ExpectLine(k, requests[0], answer);
  }
}

// The service's own lines: start-up, refusals, stop, and a failed start.
TEST_F(JsonLogTest, TheServicesOwnLinesAreObjectsToo) {
  Start({{"HTTP_MAX_CONNECTIONS", "1"}, {"APP_EVENT_LOOPS", "1"}});
  // StartServing's probe holds the one place until the service sees it end.
  ASSERT_TRUE(WaitUntil(2s, [&] { return ConnectionsHeldBy(port_) == 0; }));
  {
    HttpClient held(port_);
    held.Send("GET /health HTTP/1.1\r\nHost: x\r\n");  // the header goes on
    HttpClient over(port_);
    EXPECT_EQ(over.Read().status, 503);
  }
  ASSERT_TRUE(server_->Signal(SIGTERM));
  ASSERT_EQ(server_->WaitExit(5s), std::optional<int>(0));
  EXPECT_TRUE(RequestLines(server_->LogLines()).empty());
  std::vector<std::string> messages;
  for (const std::optional<JsonObject>& o : ParseJsonLines(server_->LogLines())) {
    if (o) messages.push_back(Member(*o, "message").text);
  }
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "tarvelin started on :" + std::to_string(port_));
  EXPECT_EQ(messages[1],
            "refused 1 connection at the connection cap (HTTP_MAX_CONNECTIONS=1) in the last second");
  EXPECT_EQ(messages[2], "tarvelin stopping on SIGTERM: finishing requests in progress");
  EXPECT_EQ(messages[3], "tarvelin stopped");
}

struct FailedStartCase {
  std::string format;
  std::map<std::string, std::string> changes;
  bool json;  // the line is an object, else a text line
  std::string message;
};

// A start-up that fails says why in the format asked for; a format that is
// not one says why in the text format.
TEST_F(JsonLogTest, AFailedStartSaysWhyInItsFormat) {
  const FailedStartCase cases[] = {
      {"json", {{"DB_NAME", ""}}, true, "load config failed: DB_NAME is required"},
      {"json", {{"HTTP_WRITE_TIMEOUT", "30"}}, true,
       "load config failed: HTTP_WRITE_TIMEOUT: invalid duration \"30\" (a whole number with ms, "
       "s or m, e.g. 30s)"},
      {"xml", {}, false, "load config failed: LOG_FORMAT: invalid format \"xml\" (text or json)"},
  };
  for (const FailedStartCase& k : cases) {
    SCOPED_TRACE(k.message);
    ServerProcess failed;
    auto env = SlowCases::Env(FreePort());
    env["LOG_FORMAT"] = k.format;
    for (const auto& [name, value] : k.changes) env[name] = value;
    failed.Start(env);
    EXPECT_EQ(failed.WaitExit(20s), 1);
    const std::vector<std::string> lines = failed.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    if (!k.json) {
      EXPECT_EQ(StripLogPrefix(lines[0]), k.message);
      continue;
    }
    const std::optional<JsonObject> o = ParseJsonLines(lines).front();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(Keys(*o), (std::set<std::string>{"time", "message"}));
    EXPECT_EQ(Member(*o, "message"), JsonText(k.message));
  }
}

// The text format stays as it was: no request id, the same line.
TEST_F(JsonLogTest, TheTextFormatEchoesNoRequestId) {
  Start({{"LOG_FORMAT", "text"}});
  HttpClient c(port_);
  HttpResponse r = c.Do("GET", "/health", "X-Request-Id: trace-42\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Request-Id"), std::nullopt);
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitUntil(2s, [&] {
    lines = server_->LogLines();
    return lines.size() >= 2;
  }));
  const std::optional<std::string> text = StripLogPrefix(lines.back());
  ASSERT_TRUE(text.has_value()) << lines.back();
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(GET /health \d+(\.\d+)?(ns|µs|ms|s))")))
      << *text;
}

}  // namespace
}  // namespace tarvelin::testing
