#pragma once
// The guard of the report routes while bearer tokens are on: a request may
// read a partner's cases only with an Authorization bearer token that the
// verifier trusts and that lists that partner. It runs after the query
// string's own checks, so a bad query reads the same 400 with or without a
// token. The refusals, with the envelope's usual shape:
//
// - 401 for a missing token ("WWW-Authenticate: Bearer"), and for a
//   malformed, untrusted, expired or not yet valid one, or two
//   Authorization fields ('Bearer error="invalid_token"');
// - 403 for a trusted token that does not list the partner
//   ('Bearer error="insufficient_scope"').
//
// The message says which, never quoting the token. Called by the report
// handlers from any event-loop thread.

#include <cstdint>

#include "auth/token_verifier.h"
#include "front/http_message.h"
#include "shared/error.h"

namespace tarvelin::reports {

enum class Access { kGranted, kRefused };

// kGranted when `verifier` is null (access is not checked) or lets the
// request read `partner`; kRefused once the 401 or 403 is written into
// res. A failure of the check itself is returned, for the caller to answer
// as any other.
Result<Access> AdmitPartner(const auth::TokenVerifier* verifier, const front::Request& req,
                            int64_t partner, front::Response& res);

}  // namespace tarvelin::reports
