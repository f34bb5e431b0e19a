#pragma once
// The compact form of a signed token, checked before any key is used: three
// base64url segments joined by dots, without padding, at most
// kMaxTokenBytes in all, whose first segment decodes to a JSON object with
// a text "alg". Knowing the algorithm first lets a token its key does not
// take be refused without the cost of a signature check. Used by
// TokenVerifier, from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tarvelin::auth {

// Longer tokens are refused unread: a token lists a few claims, and
// decoding and checking cost grows with its length.
inline constexpr size_t kMaxTokenBytes = 16 << 10;

// The header's "alg", or an error of kind kInvalidArgument whose text says
// the token is malformed.
Result<std::string> HeaderAlgorithm(std::string_view token);

// Decodes unpadded base64url into out; false on a character outside the
// alphabet or a length no encoding has.
bool DecodeBase64Url(std::string_view in, std::string& out);

}  // namespace tarvelin::auth
