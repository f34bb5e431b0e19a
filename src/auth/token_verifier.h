#pragma once
// Judges the bearer tokens of the reports. A token is trusted when it is a
// signed JWT (compact form) whose header names an algorithm the key takes
// (verification_key.h) and whose signature that key verifies (libjwt does
// the check), that names an expiry ("exp") not yet past and a start
// ("nbf"), if any, already reached, both give or take kClockSkewSeconds,
// that names the configured audience ("aud", a text or an array of texts)
// and issuer ("iss") when those are set, and whose partner claim, if
// present, is a partner id or an array of them (64-bit integers).
//
// Made once by start-up, then shared read-only by every event-loop thread:
// each thread keeps its own verified tokens (verified_tokens.h), so Allows
// takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_claims.h"
#include "auth/verification_key.h"
#include "auth/verified_tokens.h"
#include "shared/error.h"

namespace tarvelin::auth {

class TokenVerifier {
 public:
  // Clocks of the token's issuer and of this host may differ this much.
  static constexpr int64_t kClockSkewSeconds = 10;

  TokenVerifier(VerificationKey key, TokenRules rules);
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  // True when the token lets its bearer read partner `partner`'s cases;
  // false when it is trusted but does not list that partner (or lists
  // none). A token that cannot be trusted is an error of kind
  // kInvalidArgument whose text says why in a few words, never quoting the
  // token.
  Result<bool> Allows(std::string_view token, int64_t partner) const;

  const VerificationKey& key() const { return key_; }

 private:
  // Checks everything but the times, which a cached grant is judged on
  // anew, and fills `grant`.
  std::optional<Error> Verify(std::string_view token, Grant& grant) const;

  const VerificationKey key_;
  const TokenRules rules_;
  const uint64_t id_;  // ties this verifier's cached tokens to it
};

}  // namespace tarvelin::auth
