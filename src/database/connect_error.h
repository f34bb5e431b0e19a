#pragma once
// The failures of opening a database connection, worded for the operator
// who has to fix them: each names the address it tried and the settings to
// look at, and falls in one of the classes that the metrics page counts.
// With replica_status.h, the only place below main that names settings.
// Pure functions, safe from any thread; called by Connection::Open.

#include <chrono>
#include <string>
#include <string_view>

#include "database/connect_failures.h"
#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::database {

// A duration as the settings write it: "2m", "10s", "500ms".
std::string DurationText(std::chrono::steady_clock::duration d);

// The class of a failed opening, from the kind of error it ended with, the
// client library's error number of the step that failed (0: none) and
// whether the opening's time ran out.
ConnectCause ClassifyConnectFailure(Error::Kind kind, unsigned client_errno, bool timed_out);

// An address as the texts name it: "127.0.0.1:3306", "[::1]:3306".
std::string EndpointText(std::string_view ip, unsigned port);

// The address refused the connection or could not be reached. `message` is
// the client library's text, which ends with the system's error number in
// parentheses. Of kind kUnreachable: the next address may do.
Error UnreachableError(std::string_view endpoint, std::string_view message);

// Nothing answered from the address within the connect timeout.
Error NoAnswerError(std::string_view endpoint, std::chrono::steady_clock::duration timeout);

// The server's own error, with the settings it concerns when it refused the
// login or the database; any other error unchanged.
Error WithLoginSettings(unsigned server_errno, const Error& server_error);

// The TLS handshake failed: the library's text (a certificate that does not
// chain to the CA, a client key that does not fit its certificate), with
// the TLS settings in play.
Error TlsRefusedError(const Error& client_error, const DbTls& tls);

// The login went through, but over plain text: the server offers no TLS.
Error NoTlsError(std::string_view endpoint);

// verify-identity: the server's certificate does not name DB_HOST.
Error HostNotInCertificateError(std::string_view endpoint, std::string_view host);

// verify-identity needs the client library's TLS to be OpenSSL.
Error TlsLibraryError();

// The host's name could not be looked up (`why`), or gave no address.
Error LookupError(std::string_view host, std::string_view why);
Error NoAddressError(std::string_view host);

// The connection string's address has no usable port.
Error InvalidPortError(std::string_view address);

}  // namespace tarvelin::database
