// The database link's TLS against a second private MariaDB that offers TLS
// with a test CA's certificate for the name localhost alone (scripts/test
// makes both): which settings connect and which are refused with what line,
// that every connection the service opens goes encrypted where they say so,
// and that a statement waiting over TLS leaves the event loop free.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "scrape.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The TLS server and its files, from the TARVELIN_TEST_TLS_* variables;
// nullopt when they are not set (scripts/test always sets them).
struct TlsServer {
  std::string port, ca, other_ca, client_cert, client_key;

  static const std::optional<TlsServer>& Get() {
    static const std::optional<TlsServer> server = []() -> std::optional<TlsServer> {
      const char* port = ::getenv("TARVELIN_TEST_TLS_PORT");
      if (port == nullptr || *port == '\0') return std::nullopt;
      const auto var = [](const char* name) {
        const char* v = ::getenv(name);
        return std::string(v == nullptr ? "" : v);
      };
      return TlsServer{port, var("TARVELIN_TEST_TLS_CA"), var("TARVELIN_TEST_TLS_OTHER_CA"),
                       var("TARVELIN_TEST_TLS_CLIENT_CERT"), var("TARVELIN_TEST_TLS_CLIENT_KEY")};
    }();
    return server;
  }
};

constexpr char kSkip[] =
    "no TLS server: TARVELIN_TEST_TLS_PORT is unset (scripts/test starts one and sets it)";

// The logins scripts/test makes on the TLS server beside the service's own.
const Env kRequireSsl = {{"DB_USER", "tarvelin_tls"}, {"DB_PASS", "tls-pass"}};
const Env kRequireX509 = {{"DB_USER", "tarvelin_x509"}, {"DB_PASS", "x509-pass"}};

Env With(Env env, const Env& changes) {
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}

// A plain blocking connection to the TLS server as the fixture login, for
// its figures, locks and process list.
class TlsServerDb {
 public:
  TlsServerDb() : mysql_(mysql_init(nullptr)) {
    const TestDb& db = TestDb::Get();
    if (mysql_real_connect(mysql_, "127.0.0.1", db.fixture_user.c_str(), db.fixture_pass.c_str(),
                           "tarvelin_test", std::stoi(TlsServer::Get()->port), nullptr,
                           0) == nullptr) {
      ADD_FAILURE() << "fixture connect to the TLS server: " << mysql_error(mysql_);
    }
  }
  ~TlsServerDb() { mysql_close(mysql_); }
  TlsServerDb(const TlsServerDb&) = delete;
  TlsServerDb& operator=(const TlsServerDb&) = delete;

  void Exec(const std::string& sql) {
    EXPECT_EQ(mysql_real_query(mysql_, sql.data(), sql.size()), 0) << mysql_error(mysql_);
  }
  // The last column of the first row, or "" when there is none.
  std::string Value(const std::string& sql) {
    Exec(sql);
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res == nullptr) return "";
    MYSQL_ROW row = mysql_fetch_row(res);
    const unsigned n = mysql_num_fields(res);
    std::string v = row != nullptr && row[n - 1] != nullptr ? row[n - 1] : "";
    mysql_free_result(res);
    return v;
  }
  // TLS handshakes the server has finished since it started.
  long TlsHandshakes() {
    return std::stol(Value("SHOW GLOBAL STATUS LIKE 'Ssl_finished_accepts'"));
  }

 private:
  MYSQL* mysql_;
};

// A forwarder to the TLS server. Once armed, the next connection gets the
// server's greeting and then nothing until Release: the server's answer to
// the client's first TLS bytes is held, so the client's handshake waits.
class HandshakeStall {
 public:
  explicit HandshakeStall(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~HandshakeStall() {
    Release();
    ::shutdown(listener_, SHUT_RDWR);
    {
      const std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  HandshakeStall(const HandshakeStall&) = delete;
  HandshakeStall& operator=(const HandshakeStall&) = delete;

  int port() const { return port_; }
  void Arm() { armed_ = true; }
  // True once the server's answer to an armed connection's handshake waits here.
  bool Holding() const { return holding_; }
  void Release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Each accepted connection gets its own pair of pumps; only the listener's
  // shutdown ends the loop, so the threads list is not touched meanwhile.
  void Accept() {
    std::vector<std::thread> pumps;
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      const int server = ConnectLoopback(target_port_);
      const bool hold = armed_.exchange(false);
      {
        const std::lock_guard lock(mu_);
        fds_.push_back(client);
        fds_.push_back(server);
      }
      pumps.emplace_back([this, client, server] { Pump(client, server, false); });
      pumps.emplace_back([this, server, client, hold] { Pump(server, client, hold); });
    }
    for (std::thread& t : pumps) t.join();
  }
  void Pump(int from, int to, bool hold) {
    char buf[16384];
    for (size_t chunks = 0;; ++chunks) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (hold && chunks > 0) {
        holding_ = true;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
      }
      if (!SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> armed_{false};
  std::atomic<bool> holding_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

enum class Server { kPlain, kTls };

struct Case {
  const char* name;
  Server server;
  Env changes;
  // Empty: the service serves. Otherwise its one line, whole, or, when
  // `tail_only`, its end after the TLS library's own words.
  std::string refusal;
  bool tail_only = false;
};

// The settings that point the service at `server`, changed by `changes`.
Env ServiceEnv(Server server, const std::string& app_port, const Env& changes) {
  Env env = TestDb::Get().ServiceEnv(app_port);
  if (server == Server::kTls)
    env = With(env, {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", TlsServer::Get()->port}});
  return With(env, changes);
}

void ExpectRefused(const Case& c) {
  ServerProcess p;
  p.Start(ServiceEnv(c.server, std::to_string(FreePort()), c.changes));
  EXPECT_EQ(p.WaitExit(20s), 1);
  const std::vector<std::string> lines = p.LogLines();
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
  const std::optional<std::string> text = StripLogPrefix(lines[0]);
  ASSERT_TRUE(text.has_value()) << lines[0];
  if (c.tail_only) {
    EXPECT_TRUE(text->starts_with("mysql connect failed: db.Ping: TLS/SSL error: ")) << *text;
    EXPECT_TRUE(text->ends_with(c.refusal)) << *text;
  } else {
    EXPECT_EQ(*text, c.refusal);
  }
}

// Serves a list; on the TLS server, the server's count of finished TLS
// handshakes rises exactly when the settings ask for TLS.
void ExpectServed(const Case& c) {
  std::optional<TlsServerDb> tls_db;
  long before = 0;
  if (c.server == Server::kTls) {
    tls_db.emplace();
    before = tls_db->TlsHandshakes();
  }
  const int port = FreePort();
  ServerProcess p;
  p.StartServing(ServiceEnv(c.server, std::to_string(port), c.changes), port);
  const HttpResponse list = Get(port, "/api/reports/cases/list?partner_company_id=1");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"ok\":true"), std::string::npos) << list.body;
  if (!tls_db) return;
  const bool asked = c.changes.count("DB_TLS") != 0 && c.changes.at("DB_TLS") != "disabled";
  EXPECT_EQ(tls_db->TlsHandshakes() > before, asked) << "handshakes before: " << before;
}

TEST(DbTlsTest, ServesOrRefusesAsTheSettingsSay) {
  if (!TlsServer::Get()) GTEST_SKIP() << kSkip;
  const TlsServer& tls = *TlsServer::Get();
  const std::string plain_port = TestDb::Get().port;
  const Env verify_ca = {{"DB_TLS", "verify-ca"}, {"DB_TLS_CA", tls.ca}};
  const Env verify_identity = {{"DB_TLS", "verify-identity"}, {"DB_TLS_CA", tls.ca}};
  const Env required = {{"DB_TLS", "required"}};
  const Env pair = {{"DB_TLS_CERT", tls.client_cert}, {"DB_TLS_KEY", tls.client_key}};
  // A key of the test files that is not the client certificate's.
  const std::string other_key = (std::filesystem::path(tls.ca).parent_path() / "other-ca.key");
  const Case cases[] = {
      // The certificate names localhost only: verify-ca does not look.
      {"verify-ca, the right CA", Server::kTls, verify_ca, ""},
      {"verify-identity, the certificate's name", Server::kTls,
       With(verify_identity, {{"DB_HOST", "localhost"}}), ""},
      {"required, no CA", Server::kTls, required, ""},
      {"disabled, the TLS server", Server::kTls, {{"DB_TLS", "disabled"}}, ""},
      {"disabled, the plain server", Server::kPlain, {{"DB_TLS", "disabled"}}, ""},
      {"a login that requires SSL, required", Server::kTls, With(required, kRequireSsl), ""},
      {"a login that requires X509, the client pair", Server::kTls,
       With(With(required, kRequireX509), pair), ""},
      {"verify-ca, an unrelated CA", Server::kTls, With(verify_ca, {{"DB_TLS_CA", tls.other_ca}}),
       " (DB_TLS, DB_TLS_CA)", true},
      {"verify-identity, a name the certificate lacks", Server::kTls, verify_identity,
       "mysql connect failed: db.Ping: the certificate of the server at 127.0.0.1:" + tls.port +
           " does not name 127.0.0.1 (DB_TLS, DB_HOST)"},
      {"required, the plain server", Server::kPlain, required,
       "mysql connect failed: db.Ping: the server at 127.0.0.1:" + plain_port +
           " offers no TLS: the link would be plain text (DB_TLS)"},
      // Connector/C logs in over plain text here; the service refuses the
      // connection before anything runs on it.
      {"verify-identity, the plain server", Server::kPlain,
       With(verify_identity, {{"DB_HOST", "localhost"}}),
       "mysql connect failed: db.Ping: the server at 127.0.0.1:" + plain_port +
           " offers no TLS: the link would be plain text (DB_TLS)"},
      {"an unknown mode",
       Server::kTls,
       {{"DB_TLS", "on"}},
       "load config failed: DB_TLS: invalid mode \"on\" (disabled, required, verify-ca or "
       "verify-identity)"},
      {"a login that requires SSL, disabled", Server::kTls, kRequireSsl,
       "mysql connect failed: db.Ping: Error 1045 (28000): Access denied for user "
       "'tarvelin_tls'@'127.0.0.1' (using password: YES) (DB_USER, DB_PASS)"},
      {"a login that requires X509, no client pair", Server::kTls, With(required, kRequireX509),
       "mysql connect failed: db.Ping: Error 1045 (28000): Access denied for user "
       "'tarvelin_x509'@'127.0.0.1' (using password: YES) (DB_USER, DB_PASS)"},
      {"a client key that is not the certificate's", Server::kTls,
       With(With(required, kRequireX509), With(pair, {{"DB_TLS_KEY", other_key}})),
       " (DB_TLS, DB_TLS_CERT, DB_TLS_KEY)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      ExpectServed(c);
    } else {
      ExpectRefused(c);
    }
  }
}

// The login requires SSL, so each connection below is refused unless it is
// encrypted: --check's, the readiness probe's own, and the pool's.
TEST(DbTlsTest, CheckAndReadinessConnectOverTls) {
  if (!TlsServer::Get()) GTEST_SKIP() << kSkip;
  const Env env = With({{"DB_TLS", "verify-identity"},
                        {"DB_TLS_CA", TlsServer::Get()->ca},
                        {"DB_HOST", "localhost"}},
                       kRequireSsl);
  {
    ServerProcess check;
    check.Start(ServiceEnv(Server::kTls, std::to_string(FreePort()), env), std::nullopt,
                {"--check"});
    EXPECT_EQ(check.WaitExit(20s), 0) << check.Output();
    EXPECT_NE(check.Output().find("check passed"), std::string::npos) << check.Output();
  }
  const int port = FreePort();
  const int admin = FreePort();
  ServerProcess p;
  p.StartServing(ServiceEnv(Server::kTls, std::to_string(port),
                            With(env, {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}})),
                 port);
  EXPECT_TRUE(WaitUntil(10s, [admin] { return Get(admin, "/ready").status == 200; }))
      << Get(admin, "/ready").body;
  // An idle TLS connection is taken again, not mistaken for one the server
  // closed: lists one after another open nothing new.
  const auto opened = [admin] {
    return ScrapeMetrics(admin).Value("tarvelin_db_connections_opened_total").value_or(-1);
  };
  const double before = opened();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(port, "/api/reports/cases/list?partner_company_id=1").status, 200);
  }
  EXPECT_EQ(opened(), before);
}

// Locks service_cases through `db` and sends a list on `client`, then waits
// until the list's statement waits for the lock on the server.
void ListWaitingForALock(TlsServerDb& db, HttpClient& client) {
  db.Exec("LOCK TABLES service_cases WRITE");
  client.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(WaitUntil(10s, [&db] {
    return db.Value(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
               "'tarvelin_test' AND STATE LIKE 'Waiting for table%'") != "0";
  })) << "the list never waited for the lock";
}

// Connector/C reads a TLS link with blocking reads unless its socket is made
// non-blocking: a statement held up by a lock would then hold the only event
// loop, and /health would wait with it.
TEST(DbTlsTest, AStatementWaitingOverTlsLeavesTheEventLoopFree) {
  if (!TlsServer::Get()) GTEST_SKIP() << kSkip;
  const int port = FreePort();
  ServerProcess p;
  p.StartServing(ServiceEnv(Server::kTls, std::to_string(port),
                            {{"DB_TLS", "required"}, {"APP_EVENT_LOOPS", "1"}}),
                 port);
  TlsServerDb db;
  HttpClient waiting(port);
  ListWaitingForALock(db, waiting);
  EXPECT_EQ(Get(port, "/health").status, 200);
  db.Exec("UNLOCK TABLES");
  EXPECT_EQ(waiting.Read().status, 200);
}

// Connector/C runs the TLS handshake with blocking waits on the event loop's
// thread: a server that stalls it holds the loop, but no longer than the
// connect timeout, after which the opening fails as any unanswered one.
TEST(DbTlsTest, AStalledHandshakeHoldsTheEventLoopNoLongerThanTheConnectTimeout) {
  if (!TlsServer::Get()) GTEST_SKIP() << kSkip;
  HandshakeStall stall(std::stoi(TlsServer::Get()->port));
  const int port = FreePort();
  ServerProcess p;
  p.StartServing(ServiceEnv(Server::kTls, std::to_string(port),
                            {{"DB_PORT", std::to_string(stall.port())},
                             {"DB_TLS", "required"},
                             {"DB_CONNECT_TIMEOUT", "1s"},
                             {"APP_EVENT_LOOPS", "1"}}),
                 port);
  // The pool's one connection waits for the lock, so the next list needs a
  // new one, whose handshake the forwarder holds up.
  TlsServerDb db;
  HttpClient first(port);
  ListWaitingForALock(db, first);
  stall.Arm();
  HttpClient second(port);
  second.Send("GET /api/reports/cases/list?partner_company_id=2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(WaitUntil(10s, [&stall] { return stall.Holding(); }))
      << "no new connection reached its handshake";
  // Held up while the stall lasts, answered once the loop is back.
  EXPECT_EQ(Get(port, "/health").status, 200);
  const HttpResponse refused = second.Read();
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("no answer from 127.0.0.1:" + std::to_string(stall.port()) +
                              " within 1s (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)"),
            std::string::npos)
      << refused.body;
  stall.Release();
  db.Exec("UNLOCK TABLES");
  EXPECT_EQ(first.Read().status, 200);
}

}  // namespace
}  // namespace tarvelin::testing
