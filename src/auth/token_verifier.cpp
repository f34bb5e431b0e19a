#include "auth/token_verifier.h"

#include <jwt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "auth/token_claims.h"
#include "auth/token_form.h"

namespace tarvelin::auth {

namespace {

struct JwtDeleter {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using Jwt = std::unique_ptr<jwt_t, JwtDeleter>;

Error Untrusted(std::string_view why) {
  return Error(std::string(why), Error::Kind::kInvalidArgument);
}

uint64_t NextVerifierId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TokenVerifier::TokenVerifier(VerificationKey key, TokenRules rules)
    : key_(std::move(key)), rules_(std::move(rules)), id_(NextVerifierId()) {}

std::optional<Error> TokenVerifier::Verify(std::string_view token, Grant& grant) const {
  Result<std::string> alg = HeaderAlgorithm(token);
  if (!alg) return alg.error();
  // Checked before the signature: a key verifies only with its own
  // algorithms, and "none" is no algorithm at all.
  if (!key_.Accepts(alg.value())) return Untrusted("token algorithm is not accepted for this key");
  // libjwt reads a C string; the copy is kept per thread.
  thread_local std::string text;
  text.assign(token);
  jwt_t* raw = nullptr;
  const int rc =
      jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key_.bytes().data()),
                 static_cast<int>(key_.bytes().size()));
  const Jwt jwt(raw);
  if (rc == ENOMEM) return Error("out of memory checking a token", Error::Kind::kInternal);
  if (rc != 0 || !jwt) return Untrusted("token signature is invalid");
  // libjwt took the algorithm from the header as it parsed it: held to the
  // key once more, whatever a header with two "alg" members meant.
  if (!key_.Accepts(jwt_alg_str(jwt_get_alg(jwt.get())))) {
    return Untrusted("token algorithm is not accepted for this key");
  }
  // Every claim, as one JSON text that jansson reads once more.
  const std::unique_ptr<char, decltype(&std::free)> claims(jwt_get_grants_json(jwt.get(), nullptr),
                                                           &std::free);
  return ReadClaims(claims.get(), rules_, grant);
}

Result<bool> TokenVerifier::Allows(std::string_view token, int64_t partner) const {
  VerifiedTokens& verified = VerifiedTokens::ForThisThread();
  const Grant* grant = verified.Find(id_, token);
  if (grant == nullptr) {
    thread_local Grant fresh;
    fresh.partners.clear();
    if (std::optional<Error> err = Verify(token, fresh)) return *std::move(err);
    grant = &verified.Add(id_, token, fresh);
  }
  // Times are judged at every use, cached or not; written so that neither
  // a far expiry nor a missing start overflows.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now - kClockSkewSeconds >= grant->expires) return Untrusted("token has expired");
  if (now + kClockSkewSeconds < grant->not_before) return Untrusted("token is not yet valid");
  return std::find(grant->partners.begin(), grant->partners.end(), partner) !=
         grant->partners.end();
}

}  // namespace tarvelin::auth
