#include "auth/token_claims.h"

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tarvelin::auth {

namespace {

// libjwt hands integers out as long: 64 bits here, so ids and times at the
// edge of int64 come through whole.
static_assert(sizeof(long) == sizeof(int64_t));

Error Untrusted(std::string_view why) {
  return Error(std::string(why), Error::Kind::kInvalidArgument);
}

struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// A claim's value as jansson reads it (integers as 64-bit integers, never
// through a double), or null when the claim is absent.
Json ClaimJson(jwt_t* jwt, const std::string& claim) {
  char* text = jwt_get_grants_json(jwt, claim.c_str());
  if (text == nullptr) return nullptr;
  json_error_t err;
  Json value(json_loads(text, JSON_DECODE_ANY, &err));
  std::free(text);
  return value;
}

Error WrongPartners() {
  return Untrusted("token partner claim is not a partner id or an array of them");
}

enum class Found { kAbsent, kValue, kWrongType };

// A whole-number claim; libjwt says which through errno.
Found IntegerClaim(jwt_t* jwt, const char* claim, int64_t& out) {
  errno = 0;
  const long v = jwt_get_grant_int(jwt, claim);
  if (errno == ENOENT) return Found::kAbsent;
  if (errno != 0) return Found::kWrongType;
  out = v;
  return Found::kValue;
}

}  // namespace

std::optional<Error> ReadTimes(jwt_t* jwt, Grant& grant) {
  switch (IntegerClaim(jwt, "exp", grant.expires)) {
    case Found::kAbsent:
      return Untrusted("token has no expiry (exp)");
    case Found::kWrongType:
      return Untrusted("token expiry (exp) is not a whole number");
    case Found::kValue:
      break;
  }
  grant.not_before = std::numeric_limits<int64_t>::min();
  if (IntegerClaim(jwt, "nbf", grant.not_before) == Found::kWrongType) {
    return Untrusted("token start (nbf) is not a whole number");
  }
  return std::nullopt;
}

bool NamesAudience(jwt_t* jwt, const std::string& audience) {
  if (const char* one = jwt_get_grant(jwt, "aud")) return audience == one;
  const Json all = ClaimJson(jwt, "aud");
  if (!json_is_array(all.get())) return false;
  for (size_t i = 0; i < json_array_size(all.get()); ++i) {
    const char* each = json_string_value(json_array_get(all.get(), i));
    if (each != nullptr && audience == each) return true;
  }
  return false;
}

bool NamesIssuer(jwt_t* jwt, const std::string& issuer) {
  const char* iss = jwt_get_grant(jwt, "iss");
  return iss != nullptr && issuer == iss;
}

std::optional<Error> ReadPartners(jwt_t* jwt, const std::string& claim,
                                  std::vector<int64_t>& partners) {
  partners.clear();
  int64_t one = 0;
  switch (IntegerClaim(jwt, claim.c_str(), one)) {
    case Found::kAbsent:
      return std::nullopt;
    case Found::kValue:
      partners.push_back(one);
      return std::nullopt;
    case Found::kWrongType:
      break;
  }
  const Json all = ClaimJson(jwt, claim);
  if (!json_is_array(all.get())) return WrongPartners();
  for (size_t i = 0; i < json_array_size(all.get()); ++i) {
    const json_t* id = json_array_get(all.get(), i);
    if (!json_is_integer(id)) return WrongPartners();
    partners.push_back(json_integer_value(id));
  }
  return std::nullopt;
}

}  // namespace tarvelin::auth
