// The failures of opening a database connection: the class each is counted
// in, and texts that name the address and the settings to look at.

#include "database/connect_error.h"

#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <chrono>
#include <string>

namespace tarvelin::database {
namespace {

using namespace std::chrono_literals;
using Kind = Error::Kind;

// ClassifyConnectFailure sees a failure as three inputs, and the rows pin which one wins. The
// timeout flag comes first: kUnreachable with CR_CONNECTION_ERROR is kRefused while the flag is
// false and kTimeout once it is true. Without a timeout the kind or the error number decides.
TEST(ConnectErrorTest, FailuresFallInTheirClass) {
  struct Case {
    Kind kind;
    // Holds a client library number (CR_...) or a server number (ER_...). With 0 there is no
    // number to go by, so the kind has to settle the class: kUnreachable gives kRefused,
    // kInvalidArgument gives kOther.
    unsigned client_errno;
    bool timed_out;
    ConnectCause want;
  };
  const Case cases[] = {
      // A refused or unreachable address, or a host without an address.
      {Kind::kUnreachable, CR_CONNECTION_ERROR, false, ConnectCause::kRefused},
      {Kind::kUnreachable, CR_CONN_HOST_ERROR, false, ConnectCause::kRefused},
      {Kind::kUnreachable, 0, false, ConnectCause::kRefused},
      // The time ran out, whatever the library made of the abandoned call.
      {Kind::kDatabase, CR_SERVER_LOST, true, ConnectCause::kTimeout},
      {Kind::kUnreachable, CR_CONNECTION_ERROR, true, ConnectCause::kTimeout},
      {Kind::kDatabase, 0, true, ConnectCause::kTimeout},
      // The server refused the login or the database.
      {Kind::kDatabase, ER_ACCESS_DENIED_ERROR, false, ConnectCause::kLogin},
      {Kind::kDatabase, ER_DBACCESS_DENIED_ERROR, false, ConnectCause::kLogin},
      {Kind::kDatabase, ER_ACCESS_DENIED_NO_PASSWORD_ERROR, false, ConnectCause::kLogin},
      {Kind::kDatabase, ER_ACCOUNT_HAS_BEEN_LOCKED, false, ConnectCause::kLogin},
      {Kind::kDatabase, CR_AUTH_PLUGIN_CANNOT_LOAD, false, ConnectCause::kLogin},
      // Anything else.
      {Kind::kDatabase, 1115, false, ConnectCause::kOther},  // unknown character set
      {Kind::kDatabase, ER_CON_COUNT_ERROR, false, ConnectCause::kOther},
      {Kind::kUnavailable, CR_SERVER_LOST, false, ConnectCause::kOther},
      {Kind::kInvalidArgument, 0, false, ConnectCause::kOther},
  };
  for (const Case& c : cases) {
    // The rows carry no name, so a failing comparison is traced by its number and flag instead.
    SCOPED_TRACE(::testing::Message()
                 << "errno " << c.client_errno << ", timed out " << c.timed_out);
    EXPECT_EQ(ClassifyConnectFailure(c.kind, c.client_errno, c.timed_out), c.want);
  }
}

// Each row pairs an error from one of the text builders with its full text and its kind. The texts
// are compared whole, so a changed word, bracket or setting name fails here.
TEST(ConnectErrorTest, TextsNameTheAddressAndTheSettings) {
  struct Case {
    const char* name;
    // Built while the table is initialised, so the loop below only compares finished errors.
    Error got;
    std::string text;
    Kind kind;
  };
  // The first of three errors handed to WithLoginSettings. Their rows build the wanted text from
  // text(), which pins that the original message stays unchanged in front and only the suffix
  // varies with the number passed beside it.
  const Error denied(
      "Error 1045 (28000): Access denied for user 'u'@'10.0.0.2' (using password: YES)",
      Kind::kDatabase);
  // A refusal of the database and not of the password, so the suffix names DB_NAME in place of
  // DB_PASS.
  const Error no_db("Error 1044 (42000): Access denied for user 'u'@'%' to database 'd'",
                    Kind::kDatabase);
  // A number that is neither login refusal: the text must come back with nothing added.
  const Error charset("Error 1115 (42000): Unknown character set: 'x'", Kind::kDatabase);
  // The number in the last parentheses of the library's text picks the wording: 111 becomes
  // "connection refused by", 113 becomes "No route to host", and "(x)" is no number, so the whole
  // text is kept. Durations use the largest unit that fits these values exactly: 2min reads 2m, 5s
  // reads 5s, but 1500ms stays in milliseconds. In the lookup rows the hint about brackets appears
  // for "::1:3307" and not for "db.example".
  const Case cases[] = {
      {"refused",
       UnreachableError("127.0.0.1:3307", "Can't connect to server on '127.0.0.1' (111)"),
       "connection refused by 127.0.0.1:3307 (DB_HOST, DB_PORT)", Kind::kUnreachable},
      {"no route", UnreachableError("[fd00::9]:3306", "Can't connect to server on 'fd00::9' (113)"),
       "[fd00::9]:3306 cannot be reached: No route to host (DB_HOST, DB_PORT)", Kind::kUnreachable},
      {"no system error in the text", UnreachableError("10.0.0.1:3306", "Can't connect (x)"),
       "10.0.0.1:3306 cannot be reached: Can't connect (x) (DB_HOST, DB_PORT)", Kind::kUnreachable},
      {"seconds", NoAnswerError("127.0.0.1:3307", 5s),
       "no answer from 127.0.0.1:3307 within 5s (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)",
       Kind::kDatabase},
      {"milliseconds", NoAnswerError("[::1]:3307", 1500ms),
       "no answer from [::1]:3307 within 1500ms (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)",
       Kind::kDatabase},
      {"minutes", NoAnswerError("h:1", 2min),
       "no answer from h:1 within 2m (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)", Kind::kDatabase},
      {"password", WithLoginSettings(ER_ACCESS_DENIED_ERROR, denied),
       denied.text() + " (DB_USER, DB_PASS)", Kind::kDatabase},
      {"database", WithLoginSettings(ER_DBACCESS_DENIED_ERROR, no_db),
       no_db.text() + " (DB_USER, DB_NAME)", Kind::kDatabase},
      {"not about the login", WithLoginSettings(1115, charset), charset.text(), Kind::kDatabase},
      {"lookup", LookupError("db.example", "Host not found (authoritative)"),
       "cannot look up the host db.example: Host not found (authoritative) (DB_HOST)",
       Kind::kUnreachable},
      {"IPv6 address without brackets", LookupError("::1:3307", "Host not found (authoritative)"),
       "cannot look up the host ::1:3307: Host not found (authoritative) (DB_HOST: an IPv6 "
       "address stands in brackets, as in [::1])",
       Kind::kUnreachable},
      {"no address", NoAddressError("db.example"), "no address for the host db.example (DB_HOST)",
       Kind::kUnreachable},
      {"port zero", InvalidPortError("127.0.0.1:0"),
       "dial tcp: address 127.0.0.1:0: invalid port (DB_PORT)", Kind::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.text(), c.text);
    EXPECT_EQ(c.got.kind(), c.kind);
  }
}

// A TLS failure names the TLS settings in play, and only those.
TEST(ConnectErrorTest, TlsTextsNameTheTlsSettingsInPlay) {
  // There is no kind column here, because the loop expects the same kind from each row.
  struct Case {
    const char* name;
    Error got;
    std::string text;
  };
  // Stands for a failed handshake. TlsRefusedError keeps this text in front and appends the
  // settings.
  const Error chain("TLS/SSL error: self-signed certificate in certificate chain", Kind::kDatabase);
  // The fields are positional: mode, CA, certificate, key. An empty string means the setting is
  // not in play, so this value yields only "(DB_TLS)".
  const DbTls required{TlsMode::kRequired, "", "", ""};
  const DbTls with_ca{TlsMode::kVerifyCa, "/etc/ca.pem", "", ""};
  const DbTls with_all{TlsMode::kVerifyIdentity, "/etc/ca.pem", "/etc/c.pem", "/etc/c.key"};
  // A client pair without a CA shows that the files are judged one by one: DB_TLS_CA drops out of
  // the middle of the list while the two after it stay.
  const DbTls pair_only{TlsMode::kRequired, "", "/etc/c.pem", "/etc/c.key"};
  const Case cases[] = {
      {"required", TlsRefusedError(chain, required), chain.text() + " (DB_TLS)"},
      {"a CA", TlsRefusedError(chain, with_ca), chain.text() + " (DB_TLS, DB_TLS_CA)"},
      {"everything", TlsRefusedError(chain, with_all),
       chain.text() + " (DB_TLS, DB_TLS_CA, DB_TLS_CERT, DB_TLS_KEY)"},
      {"a client pair", TlsRefusedError(chain, pair_only),
       chain.text() + " (DB_TLS, DB_TLS_CERT, DB_TLS_KEY)"},
      {"no TLS", NoTlsError("127.0.0.1:3306"),
       "the server at 127.0.0.1:3306 offers no TLS: the link would be plain text (DB_TLS)"},
      {"another name", HostNotInCertificateError("[::1]:3306", "db.example"),
       "the certificate of the server at [::1]:3306 does not name db.example (DB_TLS, DB_HOST)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.text(), c.text);
    // Not kUnreachable: another address of the host would fail the same way.
    EXPECT_EQ(c.got.kind(), Kind::kDatabase);
  }
}

// An IPv6 host has colons of its own, so brackets are what keeps the port readable: "::1" with
// 3307 gives "[::1]:3307". An interface suffix such as "%eth0" stays inside the brackets, and an
// IPv4 host gets none.
TEST(ConnectErrorTest, EndpointsBracketIPv6) {
  EXPECT_EQ(EndpointText("127.0.0.1", 3306), "127.0.0.1:3306");
  EXPECT_EQ(EndpointText("::1", 3307), "[::1]:3307");
  EXPECT_EQ(EndpointText("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

}  // namespace
}  // namespace tarvelin::database
