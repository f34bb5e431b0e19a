/*
 * Decides whether a request may read one partner's cases. A refusal is already written into the
 * response as a 401 or 403 with its challenge header, so the caller must not write another answer.
 * A returned error means that no decision was reached, and the response is then untouched.
 */
#include "reports/partner_access.h"

#include "front/bearer_token.h"
#include "reports/envelope.h"

namespace tarvelin::reports {

namespace {

constexpr std::string_view kChallenge = "WWW-Authenticate";

void Unauthorized(front::Response& res, std::string_view challenge, std::string_view message) {
  res.Set(kChallenge, challenge);
  Failure(res, 401, message);
}

}  // namespace

Result<Access> AdmitPartner(const auth::TokenVerifier* verifier, const front::Request& req,
                            int64_t partner, front::Response& res) {
  // Without a verifier, access is granted before the request's token is even read.
  if (verifier == nullptr) return Access::kGranted;
  const front::BearerToken bearer = front::ReadBearerToken(req);
  if (bearer.state == front::BearerState::kAbsent) {
    // RFC 6750, 3.1: a request without credentials gets no error code.
    Unauthorized(res, "Bearer", bearer.fault);
    return Access::kRefused;
  }
  if (bearer.state == front::BearerState::kMalformed) {
    Unauthorized(res, "Bearer error=\"invalid_token\"", bearer.fault);
    return Access::kRefused;
  }
  Result<bool> allowed = verifier->Allows(bearer.token, partner);
  // Only an invalid-argument error is blamed on the token and becomes a 401; other errors go to
  // the caller.
  if (!allowed && !allowed.error().IsInvalidArgument()) return allowed.error();
  if (!allowed) {
    Unauthorized(res, "Bearer error=\"invalid_token\"", allowed.error().text());
    return Access::kRefused;
  }
  // The check itself succeeded here, but its answer for this partner is no, hence 403 and not 401.
  if (!allowed.value()) {
    res.Set(kChallenge, "Bearer error=\"insufficient_scope\"");
    Failure(res, 403, "token does not grant this partner_company_id");
    return Access::kRefused;
  }
  return Access::kGranted;
}

}  // namespace tarvelin::reports
