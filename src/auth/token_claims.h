#pragma once
// Reading the claims of a token libjwt has decoded and whose signature it
// verified: its times, audience, issuer and partner claim. Used by
// TokenVerifier only.

#include <jwt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/verified_tokens.h"
#include "shared/error.h"

namespace tarvelin::auth {

// Fills the grant's times: "exp" is required, "nbf" optional, both whole
// numbers of seconds. Fails with kInvalidArgument.
std::optional<Error> ReadTimes(jwt_t* jwt, Grant& grant);

// Whether "aud" is `audience`, or an array holding it.
bool NamesAudience(jwt_t* jwt, const std::string& audience);
// Whether "iss" is `issuer`.
bool NamesIssuer(jwt_t* jwt, const std::string& issuer);

// The partner ids of `claim`: one whole number or an array of them, every
// id within 64 bits; none when the claim is absent. Fails with
// kInvalidArgument for any other value.
std::optional<Error> ReadPartners(jwt_t* jwt, const std::string& claim,
                                  std::vector<int64_t>& partners);

}  // namespace tarvelin::auth
