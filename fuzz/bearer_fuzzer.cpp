// The input is taken as an Authorization field's value, and as bytes to
// carry in base64url. A bearer token read from the field must be a suffix of
// it, after the scheme and blanks, of token characters only; the token's
// form check must never fail on any token; base64url must decode its own
// encoding of any bytes back to them.

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token_form.h"
#include "check.h"
#include "front/bearer_token.h"

namespace tarvelin::fuzz {
namespace {

bool TokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

void CheckBearer(std::string_view value) {
  front::Request req;
  req.authorization = value;
  req.authorization_fields = 1;
  const front::BearerToken t = front::ReadBearerToken(req);
  if (t.state != front::BearerState::kPresent) return;
  const std::string_view token = t.token;
  FUZZ_CHECK(!token.empty() && token.data() + token.size() == value.data() + value.size(),
             "token " + Show(token) + " is not a suffix of " + Show(value));
  for (char c : token) FUZZ_CHECK(TokenByte(c), "token " + Show(token) + " of " + Show(value));
  const std::string_view head = value.substr(0, value.size() - token.size());
  FUZZ_CHECK(head.size() > 6 && boost::beast::iequals(head.substr(0, 6), "bearer") &&
                 head.find_first_not_of(' ', 6) == std::string_view::npos,
             "scheme " + Show(head) + " of " + Show(value));
  Result<std::string> alg = auth::HeaderAlgorithm(token);
  if (alg) {
    FUZZ_CHECK(std::count(token.begin(), token.end(), '.') == 2,
               "a form with an algorithm: " + Show(token));
  }
}

std::string Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    for (bits += 8; bits >= 6; bits -= 6) out.push_back(kAlphabet[(acc >> (bits - 6)) & 63]);
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

void CheckBase64Url(std::string_view bytes) {
  std::string back;
  const std::string encoded = Encode(bytes);
  FUZZ_CHECK(auth::DecodeBase64Url(encoded, back) && back == bytes,
             Show(bytes) + " encoded as " + Show(encoded) + " decodes to " + Show(back));
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBearer(input);
  CheckBase64Url(input);
  return 0;
}
