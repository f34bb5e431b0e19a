#pragma once
// Keys and signed tokens for the tests of bearer-token access. The keys are
// made by the openssl command in a fresh temporary directory, as an
// operator would make them; tokens are signed here with OpenSSL's libcrypto,
// in the form every JWT issuer writes (ES signatures as r and s side by
// side), independent of the library the service verifies with.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin::testing {

class TestKeys {
 public:
  // Makes every key below; fails the calling test when openssl fails.
  TestKeys();
  ~TestKeys();
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  // Paths of PEM files ("_public" and "_private") and secrets.
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A file's whole text.
  std::string Text(std::string_view name) const;
  // The HMAC secret as the service reads the file "secret": 48 bytes.
  std::string Secret() const;

  // rsa (2048 bits), other_rsa (2048, a stranger's), short_rsa (1024 bits),
  // ec (P-256), ec384 (P-384), each as NAME_public and NAME_private;
  // secret (48 bytes and a line feed), short_secret (31 bytes and one).
  static constexpr const char* kNames[] = {"rsa", "other_rsa", "short_rsa", "ec", "ec384"};

 private:
  std::string dir_;
};

// base64url without padding.
std::string Base64Url(std::string_view bytes);

// "header.payload.signature" with the JSON texts as given, signed by `alg`
// ("HS256", "RS256", "ES256", ...; "none" leaves the signature empty) with
// `key`: a PEM private key's text, or the HMAC secret itself.
std::string SignToken(std::string_view alg, const std::string& key, std::string_view payload_json,
                      std::string_view header_json = "");

// Seconds since the epoch, now.
int64_t Now();

}  // namespace tarvelin::testing
