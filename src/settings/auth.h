#pragma once
// The settings of bearer-token access to the reports: the verification
// key's file, read here once (its text only; what kind of key it holds is
// the auth layer's to judge), the claim that lists a caller's partners, and
// the audience and issuer a token must name. Without AUTH_JWT_KEY_FILE the
// reports stay open as before. Read by start-up after Load has applied the
// settings file.

#include <string>

#include "shared/error.h"

namespace tarvelin::settings {

struct AuthSettings {
  std::string key_file;  // AUTH_JWT_KEY_FILE; empty: access is not checked
  std::string key_text;  // the file's bytes, at most kMaxKeyFileBytes
  std::string partner_claim = "partner_company_ids";  // AUTH_PARTNER_CLAIM
  std::string audience;                               // AUTH_AUDIENCE; empty: any
  std::string issuer;                                 // AUTH_ISSUER; empty: any

  bool enabled() const { return !key_file.empty(); }
};

// A key file is a PEM public key or a secret: 64 KiB is far beyond either.
inline constexpr size_t kMaxKeyFileBytes = 64 << 10;

// Reads the four settings and the key file. Fails with "NAME: ..." naming
// the first faulty one: a key file that cannot be read, is not a regular
// file, is empty or larger than 64 KiB; an audience or issuer set without
// a key file, which would leave the reports open while looking guarded.
Result<AuthSettings> LoadAuth();

}  // namespace tarvelin::settings
