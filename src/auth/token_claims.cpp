/*
 * Turns a token's JSON payload into a Grant, or into an error for the first check that fails.
 * ReadClaims parses the text once, then takes the times, audience, issuer and partner claim in
 * that order. The grant is filled along the way, so after an error it may hold part of the token's
 * values and must not be used. The times are only read here; comparing them with the clock is left
 * to the caller.
 */
#include "auth/token_claims.h"

#include <jansson.h>

#include <limits>
#include <memory>

namespace tarvelin::auth {

namespace {

// jansson's integers are 64-bit: ids and times at the edge of int64 come
// through whole.
static_assert(sizeof(json_int_t) == sizeof(int64_t));

Error Untrusted(std::string_view why) {
  return Error(std::string(why), Error::Kind::kInvalidArgument);
}

struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

std::optional<Error> ReadTimes(const json_t* payload, Grant& grant) {
  const json_t* exp = json_object_get(payload, "exp");
  if (exp == nullptr) return Untrusted("token has no expiry (exp)");
  if (!json_is_integer(exp)) return Untrusted("token expiry (exp) is not a whole number");
  grant.expires = json_integer_value(exp);
  const json_t* nbf = json_object_get(payload, "nbf");
  if (nbf != nullptr && !json_is_integer(nbf)) {
    return Untrusted("token start (nbf) is not a whole number");
  }
  // A missing start becomes the smallest int64, which no clock reading falls below, so the token
  // counts as already begun.
  grant.not_before = nbf ? json_integer_value(nbf) : std::numeric_limits<int64_t>::min();
  return std::nullopt;
}

bool IsText(const json_t* value, const std::string& want) {
  // json_string_value gives null for a missing or non-text value, so both count as no match.
  const char* text = json_string_value(value);
  return text != nullptr && want == text;
}

bool NamesAudience(const json_t* payload, const std::string& audience) {
  const json_t* aud = json_object_get(payload, "aud");
  if (!json_is_array(aud)) return IsText(aud, audience);
  for (size_t i = 0; i < json_array_size(aud); ++i) {
    if (IsText(json_array_get(aud, i), audience)) return true;
  }
  return false;
}

std::optional<Error> ReadPartners(const json_t* payload, const std::string& claim,
                                  std::vector<int64_t>& partners) {
  // Cleared first, because a missing claim returns success and must not leave ids from an earlier
  // token.
  partners.clear();
  const json_t* value = json_object_get(payload, claim.c_str());
  if (value == nullptr) return std::nullopt;
  if (json_is_integer(value)) {
    partners.push_back(json_integer_value(value));
    return std::nullopt;
  }
  const auto wrong = [] {
    return Untrusted("token partner claim is not a partner id or an array of them");
  };
  if (!json_is_array(value)) return wrong();
  for (size_t i = 0; i < json_array_size(value); ++i) {
    const json_t* id = json_array_get(value, i);
    // One wrong element fails the whole claim: [7, "8"] is refused, although 7 is already in
    // `partners`.
    if (!json_is_integer(id)) return wrong();
    partners.push_back(json_integer_value(id));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> ReadClaims(const char* json, const TokenRules& rules, Grant& grant) {
  json_error_t err;
  // A null `json` leaves a null payload, which the next test refuses just like text that did not
  // parse.
  const Json payload(json ? json_loads(json, 0, &err) : nullptr);
  if (!json_is_object(payload.get())) return Untrusted("malformed bearer token");
  if (auto fault = ReadTimes(payload.get(), grant)) return fault;
  if (!rules.audience.empty() && !NamesAudience(payload.get(), rules.audience)) {
    return Untrusted("token audience is not accepted");
  }
  if (!rules.issuer.empty() && !IsText(json_object_get(payload.get(), "iss"), rules.issuer)) {
    return Untrusted("token issuer is not accepted");
  }
  return ReadPartners(payload.get(), rules.partner_claim, grant.partners);
}

}  // namespace tarvelin::auth
