// Start-up as an operator sees it: settings from the environment and .env,
// the fatal lines and exit status 1 for every way start-up can fail.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

Env With(Env env, const Env& changes) {
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}

struct FatalCase {
  const char* name;
  Env env;
  std::optional<std::string> dot_env;
  std::string line;   // the one log line, date-time prefix stripped
  bool prefix_only;   // line is a prefix of the logged text
};

std::string NotAnIpAddress(const std::string& app_host) {
  return "load config failed: APP_HOST: invalid IP address \"" + app_host +
         "\" (an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1, not a host name)";
}

// Each case must end the process with exactly one log line and status 1.
TEST(StartupTest, FailuresEndWithOneFatalLine) {
  const TestDb& db = TestDb::Get();
  const Env ok = db.ServiceEnv(std::to_string(FreePort()));
  const std::string unused = std::to_string(FreePort());
  const FatalCase cases[] = {
      {"nothing set", {}, std::nullopt, "load config failed: DB_NAME is required", false},
      {"user only blanks", {{"DB_NAME", "x"}, {"DB_USER", " \t "}}, std::nullopt,
       "load config failed: DB_USER is required", false},
      {"blank environment beats the file", {{"DB_NAME", "  "}, {"DB_USER", "u"}},
       "DB_NAME=cases\n", "load config failed: DB_NAME is required", false},
      {"parse time", With(ok, {{"DB_PARSE_TIME", "yes"}}), std::nullopt,
       "mysql connect failed: sql.Open: invalid bool value: yes", false},
      {"unknown zone", With(ok, {{"DB_LOC", "Mars%2FOlympus"}}), std::nullopt,
       "mysql connect failed: sql.Open: unknown time zone Mars/Olympus", false},
      {"zone not escaped", With(ok, {{"DB_LOC", "Asia/Bangkok"}}), std::nullopt,
       "mysql connect failed: sql.Open: invalid DSN: did you forget to escape a param value?",
       false},
      {"zone name cannot leave the zone data", With(ok, {{"DB_LOC", "..%2F..%2Fetc%2Fpasswd"}}),
       std::nullopt, "mysql connect failed: sql.Open: unknown time zone ../../etc/passwd", false},
      // The server's own text, and the settings to look at.
      {"wrong password", With(ok, {{"DB_PASS", "not-the-password"}}), std::nullopt,
       "mysql connect failed: db.Ping: Error 1045 (28000): Access denied for user '" + db.user +
           "'@'" + db.host + "' (using password: YES) (DB_USER, DB_PASS)",
       false},
      {"unknown database", With(ok, {{"DB_NAME", "no_such_db"}}), std::nullopt,
       "mysql connect failed: db.Ping: Error 1044 (42000): Access denied for user '" + db.user +
           "'@'" + db.host + "' to database 'no_such_db' (DB_USER, DB_NAME)",
       false},
      {"charset rejected", With(ok, {{"DB_CHARSET", "klingon"}}), std::nullopt,
       "mysql connect failed: db.Ping: Error 1115 (42000): Unknown character set: 'klingon'",
       false},
      {"nobody listening", With(ok, {{"DB_PORT", unused}}), std::nullopt,
       "mysql connect failed: db.Ping: connection refused by " + db.host + ":" + unused +
           " (DB_HOST, DB_PORT)",
       false},
      // Read as a host name "::1:PORT" on the default port, which no lookup
      // finds.
      {"IPv6 address without brackets", With(ok, {{"DB_HOST", "::1"}}), std::nullopt,
       "mysql connect failed: db.Ping: cannot look up the host ::1:" + db.port + ": ", true},
      // Port 0 would let the client library fall back to its default port.
      {"port zero", With(ok, {{"DB_PORT", "0"}}), std::nullopt,
       "mysql connect failed: db.Ping: dial tcp: address " + db.host + ":0: invalid port (DB_PORT)",
       false},
      {"bad operating limit", With(ok, {{"HTTP_WRITE_TIMEOUT", "30"}}), std::nullopt,
       "load config failed: HTTP_WRITE_TIMEOUT: invalid duration \"30\" (a whole number "
       "with ms, s or m, e.g. 30s)",
       false},
      {"bad connection cap", With(ok, {{"HTTP_MAX_CONNECTIONS", "0"}}), std::nullopt,
       "load config failed: HTTP_MAX_CONNECTIONS: invalid count \"0\" (a whole number from 1 "
       "to 1000000)",
       false},
      // Refused before anything listens, rather than looked up or bound.
      {"listen host name", With(ok, {{"APP_HOST", "localhost"}}), std::nullopt,
       NotAnIpAddress("localhost"), false},
      {"listen host with a port", With(ok, {{"APP_HOST", "127.0.0.1:8095"}}), std::nullopt,
       NotAnIpAddress("127.0.0.1:8095"), false},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess p;
    p.Start(c.env, c.dot_env);
    EXPECT_EQ(p.WaitExit(20s), 1);
    auto lines = p.LogLines();
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    auto text = StripLogPrefix(lines[0]);
    ASSERT_TRUE(text.has_value()) << lines[0];
    if (c.prefix_only) {
      EXPECT_EQ(text->rfind(c.line, 0), 0u) << *text;
    } else {
      EXPECT_EQ(*text, c.line);
    }
    // The password never reaches the log.
    EXPECT_EQ(lines[0].find(db.pass), std::string::npos);
    EXPECT_EQ(lines[0].find("not-the-password"), std::string::npos);
  }
}

TEST(StartupTest, PortInUseFailsAfterTheStartLine) {
  // Hold the port on all interfaces, as the service would.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  ServerProcess p;
  p.Start(TestDb::Get().ServiceEnv(port));
  EXPECT_EQ(p.WaitExit(20s), 1);
  ::close(fd);
  auto lines = p.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripLogPrefix(lines[0]), "tarvelin started on :" + port);
  EXPECT_EQ(StripLogPrefix(lines[1]),
            "server failed: listen tcp :" + port + ": bind: address already in use");
}

// An address this machine does not have passes the settings and fails at
// bind, after the start line that names it.
TEST(StartupTest, UnbindableListenHostFailsAfterTheStartLine) {
  const struct {
    const char* app_host;
    const char* shown;  // as the lines name it
    bool ipv6;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", false},  // TEST-NET-1, never local
      {"[2001:db8::1]", "[2001:db8::1]", true},  // the documentation prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_host);
    if (c.ipv6 && !HasIpv6Loopback()) continue;  // no IPv6: socket() fails first
    const std::string port = std::to_string(FreePort());
    ServerProcess p;
    p.Start(With(TestDb::Get().ServiceEnv(port), {{"APP_HOST", c.app_host}}));
    EXPECT_EQ(p.WaitExit(20s), 1);
    const std::string where = std::string(c.shown) + ":" + port;
    auto lines = p.LogLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(StripLogPrefix(lines[0]), "tarvelin started on " + where);
    EXPECT_EQ(StripLogPrefix(lines[1]),
              "server failed: listen tcp " + where + ": bind: cannot assign requested address");
  }
}

TEST(StartupTest, SettingsFileFillsInWhatTheEnvironmentLacks) {
  const TestDb& db = TestDb::Get();
  const int port = FreePort();
  // Quotes are stripped, comments and unknown lines ignored, first line wins,
  // and the environment (DB_HOST here) wins over the file.
  const std::string file =
      "# settings for the test\n"
      "APP_PORT=" + std::to_string(port) + "\r\n"
      "DB_HOST=192.0.2.1\n"
      "DB_PORT=\"" + db.port + "\"\n"
      "DB_NAME='" + db.name + "'\n"
      "DB_NAME=ignored\n"
      "DB_USER=\"" + db.user + "'\n"
      "DB_PASS=" + db.pass + "\n"
      "not a setting\n";
  ServerProcess p;
  p.Start({{"DB_HOST", db.host}}, file);
  auto lines = p.WaitForLines(1, 20s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(StripLogPrefix(lines[0]), "tarvelin started on :" + std::to_string(port));
  // Listening follows the start line; give it a moment, but not a service
  // that has already ended (its port may meanwhile be anyone's).
  HttpResponse r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    const std::optional<int> exited = p.WaitExit(20ms);
    ASSERT_FALSE(exited.has_value()) << "the service ended with status " << *exited << ":\n"
                                     << ::testing::PrintToString(p.LogLines());
    r = Get(port, "/health");
  }
  EXPECT_EQ(r.status, 200);
}

// A server that accepts TCP and never greets must not hang start-up.
TEST(StartupTest, SilentDatabaseServerTimesOut) {
  SilentListener silent;
  Env env = TestDb::Get().ServiceEnv(std::to_string(FreePort()));
  env["DB_PORT"] = std::to_string(silent.port());
  env["DB_HOST"] = "127.0.0.1";
  ServerProcess p;
  p.Start(env);
  EXPECT_EQ(p.WaitExit(25s), 1);
  auto lines = p.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(StripLogPrefix(lines[0]),
            "mysql connect failed: db.Ping: no answer from 127.0.0.1:" + env["DB_PORT"] +
                " within 10s (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)");
}

}  // namespace
}  // namespace tarvelin::testing
