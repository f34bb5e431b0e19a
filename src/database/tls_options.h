#pragma once
// The database link's TLS as Connector/C 3.3 is asked for it on one
// connection, and what the service checks itself where that library does not:
// 3.3's MYSQL_OPT_SSL_ENFORCE falls back to plain text against a server
// without TLS, and its own host check compares the certificate with the
// address it was handed, which is the looked-up IP here, never DB_HOST's name.
// It also runs the TLS handshake on the calling thread with blocking waits,
// and reads a TLS link with blocking reads unless the socket is made
// non-blocking.
//
// Called by Connection while it opens, on the connection's event loop.

#include <mysql.h>

#include <chrono>
#include <string_view>

#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::database {

// Before connecting: asks for TLS, the CA to check the chain against (the
// library checks it during the handshake) and the client pair, and bounds
// each of the handshake's waits by `timeout`, rounded up to whole seconds
// as the library takes it. The handshake still holds the calling thread
// while it waits: a server that stalls it holds the event loop that long.
void ApplyTlsOptions(MYSQL* mysql, const DbTls& tls, std::chrono::milliseconds timeout);

// After the login: fails unless the link is encrypted and, for
// verify-identity, the server's certificate names `host` (DB_HOST as
// written: a name, or an IP address); then makes the socket non-blocking
// for good, so that statements over TLS wait through the event loop.
// `endpoint` names the address in the error. Nothing has run on the
// connection yet when this refuses it.
Status FinishTlsLink(MYSQL* mysql, const DbTls& tls, std::string_view host,
                     std::string_view endpoint);

}  // namespace tarvelin::database
