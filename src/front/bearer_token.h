#pragma once
// Reading a request's bearer token (RFC 6750, 2.1) from its Authorization
// field: the scheme "Bearer" in any letter case (RFC 7235), one or more
// blanks, then one b64token (letters, digits and "-._~+/", then any "="s)
// and nothing after it. Only the form is checked here; what the token is
// worth is for the route's guard to judge. Pure; any thread.

#include <string_view>

#include "front/http_message.h"

namespace tarvelin::front {

enum class BearerState {
  kAbsent,     // no Authorization field
  kMalformed,  // a field that holds no single bearer token, or two fields
  kPresent,
};

struct BearerToken {
  BearerState state = BearerState::kAbsent;
  std::string_view token;  // kPresent: the token, a view into the request
  std::string_view fault;  // otherwise: what was wrong, in a few words
};

BearerToken ReadBearerToken(const Request& req);

}  // namespace tarvelin::front
