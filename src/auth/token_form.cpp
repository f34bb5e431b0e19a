/*
 * Checks the shape of a token and reads the algorithm from its header. HeaderAlgorithm scans the
 * text with ThreeSegments, decodes the first segment with DecodeBase64Url and takes "alg" from the
 * resulting JSON. These steps share one error text, so the caller does not learn which of them
 * refused the token.
 */
#include "auth/token_form.h"

#include <jansson.h>

#include <memory>

namespace tarvelin::auth {

namespace {

constexpr std::string_view kMalformed = "malformed bearer token";

// The value of a base64url character, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Malformed() { return Error(std::string(kMalformed), Error::Kind::kInvalidArgument); }

// Three non-empty segments of the base64url alphabet joined by two dots.
bool ThreeSegments(std::string_view token, size_t& first_dot) {
  size_t dots = 0, last = 0;
  first_dot = std::string_view::npos;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '.') {
      if (Sextet(token[i]) < 0) return false;
      continue;
    }
    // `last` is where the current segment starts, so a dot there ends an empty one: "a..b" fails
    // at its second dot, where `i` and `last` are both 2.
    if (i == last || ++dots > 2) return false;  // an empty segment, or a fourth
    if (first_dot == std::string_view::npos) first_dot = i;
    last = i + 1;
  }
  return dots == 2 && last < token.size();
}

struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};

}  // namespace

bool DecodeBase64Url(std::string_view in, std::string& out) {
  out.clear();
  // Four characters carry three bytes; a remainder of one would hold 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = Sextet(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // "TW" gives 19 and 22, so `acc` is 19 * 64 + 22 = 1238 with 12 bits; 1238 >> 4 is 77, 'M',
    // and 4 bits wait for the next character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

Result<std::string> HeaderAlgorithm(std::string_view token) {
  size_t first = 0;
  if (token.size() > kMaxTokenBytes || !ThreeSegments(token, first)) return Malformed();
  // Kept per thread: the header is decoded for every token that is checked.
  thread_local std::string header;
  if (!DecodeBase64Url(token.substr(0, first), header)) return Malformed();
  json_error_t err;
  const std::unique_ptr<json_t, JsonDeleter> json(
      json_loadb(header.data(), header.size(), JSON_REJECT_DUPLICATES, &err));
  const char* alg = json ? json_string_value(json_object_get(json.get(), "alg")) : nullptr;
  if (alg == nullptr) return Malformed();
  return std::string(alg);
}

}  // namespace tarvelin::auth
