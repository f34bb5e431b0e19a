#pragma once
// Reading the claims of a token whose signature libjwt verified: its
// times, audience, issuer and partner claim, from the payload's JSON text
// as libjwt hands it out, parsed once here with integers kept as 64-bit
// integers (never through a double). Used by TokenVerifier only.

#include <optional>
#include <string>

#include "auth/verified_tokens.h"
#include "shared/error.h"

namespace tarvelin::auth {

// What a trusted token must name besides its signature.
struct TokenRules {
  std::string partner_claim = "partner_company_ids";
  std::string audience;  // empty: any, or none
  std::string issuer;    // empty: any, or none
};

// Fills `grant` from the payload `json`: "exp" is required and "nbf"
// optional, both whole numbers; "aud" must be the rules' audience or an
// array holding it, "iss" the rules' issuer, when those are set; the
// partner claim, when present, is a whole number or an array of them.
// Fails with kInvalidArgument saying which claim is wrong.
std::optional<Error> ReadClaims(const char* json, const TokenRules& rules, Grant& grant);

}  // namespace tarvelin::auth
