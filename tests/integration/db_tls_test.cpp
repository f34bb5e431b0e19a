// The database link's TLS against a second private MariaDB that offers TLS
// with a test CA's certificate for the name localhost alone (scripts/test
// makes both): which settings connect and which are refused with what line,
// that every connection the service opens goes encrypted where they say so,
// and that a statement waiting over TLS leaves the event loop free.

#include <gtest/gtest.h>
#include <mysql.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "harness.h"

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
// encrypted: --check's, and the readiness probe's own beside the pool.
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
  db.Exec("LOCK TABLES service_cases WRITE");
  HttpClient waiting(port);
  waiting.Send("GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(WaitUntil(10s, [&db] {
    return db.Value(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
               "'tarvelin_test' AND STATE LIKE 'Waiting for table%'") != "0";
  })) << "the list never waited for the lock";
  EXPECT_EQ(Get(port, "/health").status, 200);
  db.Exec("UNLOCK TABLES");
  EXPECT_EQ(waiting.Read().status, 200);
}

}  // namespace
}  // namespace tarvelin::testing
