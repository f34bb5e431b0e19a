#pragma once
// How the database link is encrypted, as the settings read it (DB_TLS,
// DB_TLS_CA, DB_TLS_CERT, DB_TLS_KEY) and the database layer applies it to
// every connection it opens. Plain data, checked once by the settings.

#include <string>

namespace tarvelin {

enum class TlsMode {
  kDisabled,        // plain text, no TLS asked for
  kRequired,        // encrypted, the server's certificate not checked
  kVerifyCa,        // the certificate's chain checked against the CA file
  kVerifyIdentity,  // the chain, and the host name the certificate names
};

struct DbTls {
  TlsMode mode = TlsMode::kDisabled;
  std::string ca;    // PEM file of the CAs to trust; set for the verify modes only
  std::string cert;  // client certificate and its key, both or neither
  std::string key;

  bool enabled() const { return mode != TlsMode::kDisabled; }
};

}  // namespace tarvelin
