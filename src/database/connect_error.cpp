/*
 * Words the errors of opening a connection and sorts a failed opening into the cause to count. The
 * kind chosen here also steers Connection::Open: it goes on to the next address only after
 * kUnreachable, and any other kind ends the opening. Text from the client library or the server is
 * kept where it tells more, with the settings to look at put behind it.
 */
#include "database/connect_error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "shared/host_port.h"

namespace tarvelin::database {

namespace {

// The settings each failure points at, as main reads them.
constexpr std::string_view kAddressSettings = " (DB_HOST, DB_PORT)";
constexpr std::string_view kTimeoutSettings = " (DB_HOST, DB_PORT, DB_CONNECT_TIMEOUT)";
constexpr std::string_view kLoginSettings = " (DB_USER, DB_PASS)";
constexpr std::string_view kDatabaseSettings = " (DB_USER, DB_NAME)";
constexpr std::string_view kHostSettings = " (DB_HOST)";
constexpr std::string_view kBracketedHostSettings =
    " (DB_HOST: an IPv6 address stands in brackets, as in [::1])";
constexpr std::string_view kPortSettings = " (DB_PORT)";
constexpr std::string_view kTlsSettings = " (DB_TLS)";
constexpr std::string_view kIdentitySettings = " (DB_TLS, DB_HOST)";

// The parts may view temporaries, such as the string DurationText returns: those live until the
// call is over, and the text is copied before that.
Error Worded(std::initializer_list<std::string_view> parts, Error::Kind kind) {
  std::string text;
  for (std::string_view p : parts) text.append(p);
  return Error(std::move(text), kind);
}

// The system's error number at the end of the client library's text, as in
// "Can't connect to server on '127.0.0.1' (111)".
std::optional<int> SystemErrorOf(std::string_view message) {
  // The shortest ending that can hold a number is "(1)", three characters.
  if (message.size() < 3 || message.back() != ')') return std::nullopt;
  const size_t open = message.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  int n = 0;
  const char* first = message.data() + open + 1;
  const char* last = message.data() + message.size() - 1;
  auto [end, ec] = std::from_chars(first, last, n);
  // The digits must fill the parentheses: "(111)" gives 111, while "(111 ms)" stops short of
  // `last` and gives none. Zero and negative numbers name no system error.
  if (ec != std::errc() || end != last || n <= 0) return std::nullopt;
  return n;
}

// The last number is the client library's own, set when it cannot load the login method asked for;
// the others come from the server.
bool IsLoginErrno(unsigned n) {
  return n == ER_ACCESS_DENIED_ERROR || n == ER_DBACCESS_DENIED_ERROR ||
         n == ER_ACCESS_DENIED_NO_PASSWORD_ERROR || n == ER_MUST_CHANGE_PASSWORD_LOGIN ||
         n == ER_ACCOUNT_HAS_BEEN_LOCKED || n == CR_AUTH_PLUGIN_CANNOT_LOAD;
}

}  // namespace

std::string DurationText(std::chrono::steady_clock::duration d) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The largest unit that divides evenly wins, so nothing is rounded: 120000 ms gives "2m", 90000
  // ms "90s" and 1500 ms "1500ms". Zero falls through to "0ms".
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

ConnectCause ClassifyConnectFailure(Error::Kind kind, unsigned client_errno, bool timed_out) {
  // Time running out is judged first, because NoAnswerError is of kind kDatabase and would
  // otherwise end up as kOther. Failed lookups are kUnreachable, so they count as kRefused.
  if (timed_out) return ConnectCause::kTimeout;
  if (kind == Error::Kind::kUnreachable) return ConnectCause::kRefused;
  if (IsLoginErrno(client_errno)) return ConnectCause::kLogin;
  return ConnectCause::kOther;
}

std::string EndpointText(std::string_view ip, unsigned port) {
  return JoinHostPort(ip, std::to_string(port));
}

Error UnreachableError(std::string_view endpoint, std::string_view message) {
  const std::optional<int> n = SystemErrorOf(message);
  // An empty optional equals no number, so a text without one falls through to the general
  // wording.
  if (n == ECONNREFUSED) {
    return Worded({"connection refused by ", endpoint, kAddressSettings},
                  Error::Kind::kUnreachable);
  }
  // With a number the system's own words replace the library's text; without one that text is kept
  // whole.
  const std::string why = n ? std::generic_category().message(*n) : std::string(message);
  return Worded({endpoint, " cannot be reached: ", why, kAddressSettings},
                Error::Kind::kUnreachable);
}

Error NoAnswerError(std::string_view endpoint, std::chrono::steady_clock::duration timeout) {
  // Not kUnreachable, so Open stops here: each further address could cost another whole timeout.
  return Worded({"no answer from ", endpoint, " within ", DurationText(timeout), kTimeoutSettings},
                Error::Kind::kDatabase);
}

Error WithLoginSettings(unsigned server_errno, const Error& server_error) {
  if (!IsLoginErrno(server_errno)) return server_error;
  // A refused database points at the user's rights and the database's name, not at the password.
  const std::string_view settings =
      server_errno == ER_DBACCESS_DENIED_ERROR ? kDatabaseSettings : kLoginSettings;
  return Worded({server_error.text(), settings}, server_error.kind());
}

Error TlsRefusedError(const Error& client_error, const DbTls& tls) {
  // The certificate alone stands for the pair. With a CA and no certificate the text ends in "
  // (DB_TLS, DB_TLS_CA)".
  const bool pair = !tls.cert.empty();
  return Worded({client_error.text(), " (DB_TLS", tls.ca.empty() ? "" : ", DB_TLS_CA",
                 pair ? ", DB_TLS_CERT, DB_TLS_KEY" : "", ")"},
                client_error.kind());
}

// Of kind kDatabase, like the two errors after it, so a failed TLS demand ends the opening rather
// than moving on to another address.
Error NoTlsError(std::string_view endpoint) {
  return Worded(
      {"the server at ", endpoint, " offers no TLS: the link would be plain text", kTlsSettings},
      Error::Kind::kDatabase);
}

Error HostNotInCertificateError(std::string_view endpoint, std::string_view host) {
  return Worded(
      {"the certificate of the server at ", endpoint, " does not name ", host, kIdentitySettings},
      Error::Kind::kDatabase);
}

Error TlsLibraryError() {
  return Worded({"verify-identity needs the client library's TLS to be OpenSSL", kTlsSettings},
                Error::Kind::kDatabase);
}

Error LookupError(std::string_view host, std::string_view why) {
  // A host name holds no colon, so one here suggests an IPv6 address, and the hint about brackets
  // is given.
  const bool unbracketed_v6 = host.find(':') != std::string_view::npos;
  return Worded({"cannot look up the host ", host, ": ", why,
                 unbracketed_v6 ? kBracketedHostSettings : kHostSettings},
                Error::Kind::kUnreachable);
}

Error NoAddressError(std::string_view host) {
  return Worded({"no address for the host ", host, kHostSettings}, Error::Kind::kUnreachable);
}

// Resolve returns this before any lookup; its kind makes Open count it as kOther.
Error InvalidPortError(std::string_view address) {
  return Worded({"dial tcp: address ", address, ": invalid port", kPortSettings},
                Error::Kind::kInvalidArgument);
}

}  // namespace tarvelin::database
