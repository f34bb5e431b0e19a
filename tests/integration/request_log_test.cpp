// The request log under hostile input and a stuck reader: client bytes
// cannot forge lines or reach a terminal raw, a huge path costs a capped
// line, and a standard error that nobody reads stops no answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kDuration(R"(^\d+(\.\d+)?(ns|µs|ms|s)$)");

// The text of a request-log line after "METHOD PATH ", when the line has
// that start and ends in a duration.
bool IsRequestLine(const std::string& text, const std::string& method,
                   const std::string& path) {
  const std::string head = method + " " + path + " ";
  return text.rfind(head, 0) == 0 && std::regex_match(text.substr(head.size()), kDuration);
}

class RequestLogTest : public SharedServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  // Sends one request, then GET /health on the same connection, and returns
  // the log lines (prefix stripped) the first one wrote: everything before
  // the line of the second.
  static std::vector<std::string> LinesOf(const std::string& method, const std::string& target) {
    const size_t before = LogMark();
    HttpClient c(port_);
    c.Do(method, target);
    EXPECT_EQ(c.Do("GET", "/health").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> out;
    for (;;) {
      auto lines = server_->LogLines();
      out.clear();
      for (size_t i = before; i < lines.size(); ++i) {
        out.push_back(StripLogPrefix(lines[i]).value_or(lines[i]));
      }
      if (!out.empty() && IsRequestLine(out.back(), "GET", "/health")) {
        out.pop_back();
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the line of GET /health never came";
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
};

struct EscapeCase {
  std::string target;
  std::string logged;  // the path as the line shows it
};

TEST_F(RequestLogTest, ControlBytesAndBrokenUtf8AreEscapedInOneLine) {
  const EscapeCase cases[] = {
      {"/health%0aFORGED", "/health\\nFORGED"},
      {"/a%0d%0ab%09c", "/a\\r\\nb\\tc"},
      {"/nul%00byte", "/nul\\x00byte"},
      {"/esc%1b[31mred%1b[0m", "/esc\\x1b[31mred\\x1b[0m"},
      {"/del%7f", "/del\\x7f"},
      {"/bad%ff%FE", "/bad\\xff\\xfe"},
      {"/overlong%c0%af", "/overlong\\xc0\\xaf"},
      {"/cut%e0%b8", "/cut\\xe0\\xb8"},
      // C1 controls are valid UTF-8, but terminals act on them too.
      {"/c1%c2%9b2J", "/c1\\xc2\\x9b2J"},
      // A backslash stays as it is unless it could be read as an escape.
      {"/back%5Cslash", "/back\\slash"},
      {"/back%5Cnot-a-newline", "/back\\\\not-a-newline"},
      {"/back%5C%0a", "/back\\\\\\n"},
      {"/two%5C%5Cx", "/two\\\\\\\\x"},
      // Ordinary text is untouched, Thai included.
      {"/%E0%B8%AA%E0%B8%A1%E0%B8%8A%E0%B8%B2%E0%B8%A2", "/\u0E2A\u0E21\u0E0A\u0E32\u0E22"},
      {"/api/reports/cases/list", "/api/reports/cases/list"},
  };
  for (const EscapeCase& k : cases) {
    SCOPED_TRACE(k.target);
    auto lines = LinesOf("GET", k.target);
    EXPECT_EQ(lines.size(), 1u) << "first: " << (lines.empty() ? "" : lines[0]);
    if (lines.empty()) continue;
    EXPECT_TRUE(IsRequestLine(lines[0], "GET", k.logged)) << lines[0];
  }
}

struct CapCase {
  std::string name, method, target;
  std::string logged_method, logged_path;
};

TEST_F(RequestLogTest, LongPathsAndMethodsAreCapped) {
  std::string escapes, thai;
  for (int i = 0; i < 3000; ++i) escapes += "%0a";
  for (int i = 0; i < 1000; ++i) thai += "%E0%B8%AA";
  std::string thai_kept;
  for (int i = 0; i < 682; ++i) thai_kept += "\u0E2A";
  std::string newlines_kept;
  for (int i = 0; i < 1023; ++i) newlines_kept += "\\n";
  const CapCase cases[] = {
      {"path at the cap", "GET", "/" + std::string(2047, 'a'), "GET",
       "/" + std::string(2047, 'a')},
      {"one byte over", "GET", "/" + std::string(2048, 'a'), "GET",
       "/" + std::string(2047, 'a') + "\u2026[truncated 1 byte]"},
      {"huge path", "GET", "/" + std::string(100000, 'a'), "GET",
       "/" + std::string(2047, 'a') + "\u2026[truncated 97953 bytes]"},
      // No escape and no character is cut in two.
      {"escapes", "GET", "/" + escapes, "GET", "/" + newlines_kept + "\u2026[truncated 1977 bytes]"},
      {"Thai", "GET", "/" + thai, "GET", "/" + thai_kept + "\u2026[truncated 954 bytes]"},
      {"huge method", std::string(5000, 'M'), "/health", std::string(32, 'M') +
       "\u2026[truncated 4968 bytes]", "/health"},
  };
  for (const CapCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto lines = LinesOf(k.method, k.target);
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) continue;
    EXPECT_TRUE(IsRequestLine(lines[0], k.logged_method, k.logged_path))
        << lines[0].substr(0, 200) << " ... " << lines[0].size() << " bytes";
  }
}

// Reads fd into got until done(got) holds or `limit` passes.
bool ReadUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(got)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(RequestLogPipeTest, UnreadStderrStopsNoAnswerAndDropsAreReported) {
  const int port = FreePort();
  ServerProcess server;
  server.PipeStderr();
  server.StartServing(TestDb::Get().ServiceEnv(std::to_string(port)), port);

  // Far more log than the pipe and the service's buffer hold together, while
  // nobody reads the pipe. Each answer must still come.
  constexpr int kFlood = 3000;
  const std::string pad(1500, 'p');
  {
    HttpClient c(port);
    for (int i = 0; i < kFlood; ++i) {
      HttpResponse r = c.Do("GET", "/flood/" + std::to_string(i) + "/" + pad);
      ASSERT_EQ(r.status, 404) << "request " << i << " got no answer";
    }
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(port, "/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The reader resumes: the drops are reported, and later lines come again.
  const std::regex dropped(R"(^log: (\d+) lines? dropped: standard error is not keeping up$)");
  std::string got;
  const auto has_line = [](const std::string& text) {
    return [text](const std::string& s) { return s.find(text + "\n") != std::string::npos; };
  };
  ASSERT_TRUE(ReadUntil(server.StderrPipe(), got, has_line(" standard error is not keeping up"),
                        20s))
      << "no dropped-lines notice";
  EXPECT_EQ(Get(port, "/after").status, 404);
  ASSERT_TRUE(ReadUntil(server.StderrPipe(), got, [](const std::string& s) {
    return s.find(" GET /after ") != std::string::npos && s.back() == '\n';
  }, 20s));

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(got.substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(StripLogPrefix(lines.front()), "tarvelin started on :" + std::to_string(port));
  EXPECT_TRUE(IsRequestLine(StripLogPrefix(lines.back()).value_or(""), "GET", "/after"))
      << lines.back();
  // Whole lines only, flood lines in order, and every request either logged
  // or counted as dropped.
  uint64_t logged = 0, reported = 0;
  int last_flood = -1;
  static const std::regex flood(R"(^GET /flood/(\d+)/p+ (.*)$)");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].substr(0, 80));
    const auto text = StripLogPrefix(lines[i]);
    ASSERT_TRUE(text.has_value());
    std::smatch m;
    if (std::regex_match(*text, m, dropped)) {
      reported += std::stoull(m[1]);
    } else if (std::regex_match(*text, m, flood)) {
      EXPECT_TRUE(IsRequestLine(*text, "GET", "/flood/" + m[1].str() + "/" + pad));
      EXPECT_GT(std::stoi(m[1]), last_flood);
      last_flood = std::stoi(m[1]);
      ++logged;
    } else {
      EXPECT_TRUE(IsRequestLine(*text, "GET", "/health"));
      ++logged;
    }
  }
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(logged + reported, kFlood + 1u);
}

}  // namespace
}  // namespace tarvelin::testing
