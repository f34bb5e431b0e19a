#pragma once
// The key that checks token signatures, judged once from the key file's
// text, and the signature algorithms a token signed for it may name:
//
// - a PEM public key ("-----BEGIN PUBLIC KEY-----", wherever it stands in
//   the file; any other PEM is refused): RSA of at least 2048 bits takes
//   RS256, RS384 and RS512; EC takes the one algorithm of its curve, ES256
//   on P-256, ES384 on P-384, ES512 on P-521;
// - a text without "-----BEGIN " is an HMAC secret: the whole file less
//   its trailing line ends, at least 32 bytes. It takes HS256, and HS384
//   and HS512 when it is at least as long as their hashes (48, 64 bytes).
//
// "none" is never taken, and no key takes another family's algorithms (an
// RSA key read as an HMAC secret would let anyone who has the public key
// sign). Made by start-up, then only read, from any thread.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tarvelin::auth {

class VerificationKey {
 public:
  // The key of a key file's text, or why it cannot serve (kInvalidArgument:
  // no public key in a PEM, a private key, a short RSA key or secret, an
  // unknown curve).
  static Result<VerificationKey> FromText(std::string_view text);

  // Whether a token whose header names `alg` ("RS256") may be checked
  // with this key.
  bool Accepts(std::string_view alg) const;
  // The bytes to verify with: the PEM text, or the secret.
  const std::string& bytes() const { return bytes_; }
  // For the start-up line: "RSA 2048-bit public key (RS256, RS384, RS512)".
  const std::string& description() const { return description_; }

 private:
  VerificationKey() = default;
  static Result<VerificationKey> FromSecret(std::string_view text);
  static Result<VerificationKey> FromPem(std::string_view text);

  std::string bytes_;
  std::string description_;
  unsigned accepted_ = 0;  // bit i: kAlgorithms[i] of the .cpp
};

}  // namespace tarvelin::auth
