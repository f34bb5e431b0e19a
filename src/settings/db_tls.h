#pragma once
// The database link's TLS settings: DB_TLS (disabled, required, verify-ca,
// verify-identity), DB_TLS_CA, DB_TLS_CERT and DB_TLS_KEY, read from the
// environment (or the settings file, which Load has applied by then) and
// checked as far as they can be without the server: the mode, the files
// readable, the pairs that go together. Read by start-up.

#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::settings {

// Unset, the link is plain text as it has always been. Fails with
// "NAME: ..." naming the first setting at fault: an unknown mode, a file
// that cannot be read, a CA missing for a verify mode or set where it
// would be ignored, or a certificate without its key or the other way.
Result<DbTls> LoadDbTls();

}  // namespace tarvelin::settings
