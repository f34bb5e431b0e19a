/*
 * Finds the bearer token by checks that run from the number of Authorization fields to the scheme
 * to the token's form; the first to fail decides the state and fault.
 */
#include "front/bearer_token.h"

#include <boost/beast/core/string.hpp>

namespace tarvelin::front {

namespace {

constexpr std::string_view kScheme = "Bearer";

bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// One b64token: at least one token character, then only "=" padding.
bool B64Token(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && TokenChar(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  // For "ab=c" the scan stops at 3 of 4, so text after the padding is refused.
  return i == s.size();
}

// The result keeps only a view of the fault, so callers pass string literals.
BearerToken Malformed(std::string_view fault) {
  return {BearerState::kMalformed, std::string_view(), fault};
}

}  // namespace

BearerToken ReadBearerToken(const Request& req) {
  if (req.authorization_fields == 0) return {BearerState::kAbsent, {}, "missing bearer token"};
  if (req.authorization_fields > 1) return Malformed("more than one Authorization header");
  std::string_view value = req.authorization;
  // The size test goes first so that index 6 exists; a bare "Bearer" stops there.
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
      !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
    return Malformed("Authorization header is not a bearer token");
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!B64Token(value)) return Malformed("malformed bearer token");
  return {BearerState::kPresent, value, {}};
}

}  // namespace tarvelin::front
