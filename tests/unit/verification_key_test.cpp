/*
 * Feeds key texts to auth::VerificationKey::FromText and checks what comes back: the algorithms
 * the key accepts, its description, the secret bytes kept, or the exact error. The tests with PEM
 * keys build a TestKeys first and copy texts from it by name into a local case table, which one
 * loop then walks. Accepted turns a key's yes-or-no answers into one string, so a single
 * comparison catches both a missing algorithm and an extra one.
 */
#include "auth/verification_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tokens/test_tokens.h"

namespace tarvelin {
namespace {

// No case below expects ES512, PS256, either spelling of none, the empty name or lower-case rs256,
// so accepting one of them fails the comparison. The order here is also the order of names in the
// expected strings.
const std::vector<std::string> kAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                              "RS512", "ES256", "ES384", "ES512", "PS256",
                                              "none",  "None",  "",      "rs256"};

// The algorithms of kAlgorithms the key takes, joined by blanks.
std::string Accepted(const auth::VerificationKey& key) {
  std::string out;
  for (const std::string& alg : kAlgorithms) {
    // The blank goes in only once a name is there, so one match gives "ES256" and two give "HS256
    // HS384".
    if (key.Accepts(alg)) out += (out.empty() ? "" : " ") + alg;
  }
  return out;
}

TEST(VerificationKeyTest, EachKeyTakesItsOwnAlgorithmsOnly) {
  const testing::TestKeys keys;
  struct Case {
    const char* name;
    std::string text;
    std::string accepted;
    std::string description;
  };
  // For secrets the length decides: 32 bytes allow HS256, 48 add HS384 and 64 add HS512. Line ends
  // don't count, so the last text has 66 bytes but is a secret of 64.
  const Case cases[] = {
      {"RSA", keys.Text("rsa_public"), "RS256 RS384 RS512",
       "RSA 2048-bit public key (RS256, RS384, RS512)"},
      {"EC P-256", keys.Text("ec_public"), "ES256", "EC P-256 public key (ES256)"},
      // Not a secret, though the PEM does not open the file.
      {"RSA after a blank line and a note", "\nissuer's key\n" + keys.Text("rsa_public"),
       "RS256 RS384 RS512", "RSA 2048-bit public key (RS256, RS384, RS512)"},
      {"EC P-384", keys.Text("ec384_public"), "ES384", "EC P-384 public key (ES384)"},
      {"secret of 32", std::string(32, 'k'), "HS256", "HMAC secret (HS256)"},
      {"secret of 48 and a line feed", keys.Text("secret"), "HS256 HS384",
       "HMAC secret (HS256, HS384)"},
      {"secret of 64", std::string(64, 'k') + "\r\n", "HS256 HS384 HS512",
       "HMAC secret (HS256, HS384, HS512)"},
  };
  for (const Case& c : cases) {
    Result<auth::VerificationKey> key = auth::VerificationKey::FromText(c.text);
    // ASSERT leaves the test at the first refused key, so value() is read only after success.
    ASSERT_TRUE(key) << c.name << ": " << key.error().text();
    EXPECT_EQ(Accepted(key.value()), c.accepted) << c.name;
    EXPECT_EQ(key.value().description(), c.description) << c.name;
  }
}

TEST(VerificationKeyTest, SecretIsTheTextLessItsLineEnds) {
  Result<auth::VerificationKey> key = auth::VerificationKey::FromText(std::string(40, 'k') + "\n\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key.value().bytes(), std::string(40, 'k'));
  // A blank inside or before is part of the secret.
  key = auth::VerificationKey::FromText(" " + std::string(40, 'k') + " \n");
  ASSERT_TRUE(key);
  // Only the line feed goes: 42 bytes stay, 40 letters and both blanks.
  EXPECT_EQ(key.value().bytes(), " " + std::string(40, 'k') + " ");
}

TEST(VerificationKeyTest, RefusesKeysThatCannotServe) {
  const testing::TestKeys keys;
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The secret of 31 bytes sits just under the limit of 32, and "\n\n" is measured after its line
  // feeds are gone, hence 0 bytes. The last two texts are longer than 32 bytes, so by length alone
  // they would pass as HMAC secrets; they must be refused as PEM instead.
  const Case cases[] = {
      {"short RSA", keys.Text("short_rsa_public"),
       "an RSA key of 1024 bits is too short (at least 2048)"},
      {"private RSA", keys.Text("rsa_private"), "holds a private key: give the public key only"},
      {"private EC", keys.Text("ec_private"), "holds a private key: give the public key only"},
      {"short secret", keys.Text("short_secret"),
       "an HMAC secret of 31 bytes is too short (at least 32)"},
      {"only line feeds", "\n\n", "an HMAC secret of 0 bytes is too short (at least 32)"},
      {"broken PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "not a PEM public key (-----BEGIN PUBLIC KEY-----)"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "not a PEM public key (-----BEGIN PUBLIC KEY-----)"},
  };
  for (const Case& c : cases) {
    Result<auth::VerificationKey> key = auth::VerificationKey::FromText(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().text(), c.error) << c.name;
    EXPECT_TRUE(key.error().IsInvalidArgument()) << c.name;
  }
}

}  // namespace
}  // namespace tarvelin
