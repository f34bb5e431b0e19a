/*
 * Checks which bearer tokens a TokenVerifier accepts and which partners they open. Keys are made
 * once for the suite, Payload writes the claims, SignToken turns them into a token, and Outcome
 * reduces the verdict to one string that tables can compare. Verified tokens are remembered per
 * thread, so several tests present the same token again and expect the answer to stay right.
 */
#include "auth/token_verifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../tokens/test_tokens.h"

namespace tarvelin {
namespace {

using testing::Now;
using testing::SignToken;
using testing::TestKeys;

// This is 2^63 - 1, the largest int64_t. A double has 53 significant bits and cannot tell it from
// kEdge - 1, so partner ids have to stay integers all the way from the JSON text to the
// comparison.
constexpr int64_t kEdge = 9223372036854775807;

class TokenVerifierTest : public ::testing::Test {
 protected:
  // The keys are shared by all tests of the suite, which only read them. GoogleTest calls this
  // before the first test, so keys_ is set by the time a test body runs.
  static void SetUpTestSuite() { keys_ = new TestKeys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The key text alone decides the kind of verifier: the same helper serves RSA, EC and shared
  // secrets. With default rules the partner claim is partner_company_ids, and tokens without an
  // audience or issuer pass.
  static std::unique_ptr<auth::TokenVerifier> Verifier(const std::string& key_text,
                                                       auth::TokenRules rules = {}) {
    Result<auth::VerificationKey> key = auth::VerificationKey::FromText(key_text);
    EXPECT_TRUE(key) << key.error().text();
    return std::make_unique<auth::TokenVerifier>(std::move(key).value(), std::move(rules));
  }

  // "granted", "refused" or the error's text.
  static std::string Outcome(const auth::TokenVerifier& v, const std::string& token,
                             int64_t partner) {
    // An error means that the token itself is not acceptable, while false means a good token that
    // does not cover this partner. A token without the partner claim therefore counts as refused
    // and not as an error.
    Result<bool> r = v.Allows(token, partner);
    if (!r) return r.error().text();
    return r.value() ? "granted" : "refused";
  }

  // A payload valid for ten minutes with the given members added.
  static std::string Payload(const std::string& members) {
    // The members are pasted in after a comma, so they must be JSON members without the outer
    // braces. Rows that need a different expiry, or none, write their whole payload themselves.
    std::string p = "{\"exp\":" + std::to_string(Now() + 600);
    if (!members.empty()) p += "," + members;
    return p + "}";
  }

  static inline TestKeys* keys_ = nullptr;
};

TEST_F(TokenVerifierTest, JudgesATableOfTokens) {
  // The table below holds plain pointers to these three verifiers, so they must live until its
  // loop is done.
  const auto rsa = Verifier(keys_->Text("rsa_public"));
  const auto ec = Verifier(keys_->Text("ec_public"));
  const auto hs = Verifier(keys_->Text("secret"));
  const auto rsa_priv = keys_->Text("rsa_private");
  const auto ec_priv = keys_->Text("ec_private");
  const std::string partners = "\"partner_company_ids\":[1,3]";
  // Read once, so that both times within a row count from the same instant. Rows 60 seconds
  // outside the valid period are rejected and rows 3 seconds outside are granted, which places the
  // tolerated clock skew between the two.
  const int64_t now = Now();
  struct Case {
    const char* name;
    const auth::TokenVerifier* verifier;
    std::string token;
    int64_t partner;
    std::string want;
  };
  // The key, not the token's header, settles which algorithms count. An HS256 token signed with
  // the RSA public key's text is turned down for its algorithm, not for its signature. Secret
  // length matters in the same way: 48 bytes are enough for HS256 and HS384 but not for HS512,
  // whose hash is 64 bytes long.
  const Case cases[] = {
      {"RS256", rsa.get(), SignToken("RS256", rsa_priv, Payload(partners)), 3, "granted"},
      {"RS384", rsa.get(), SignToken("RS384", rsa_priv, Payload(partners)), 1, "granted"},
      {"RS512", rsa.get(), SignToken("RS512", rsa_priv, Payload(partners)), 1, "granted"},
      {"ES256", ec.get(), SignToken("ES256", ec_priv, Payload(partners)), 1, "granted"},
      {"HS256", hs.get(), SignToken("HS256", keys_->Secret(), Payload(partners)), 1, "granted"},
      {"HS384 with a 48-byte secret", hs.get(),
       SignToken("HS384", keys_->Secret(), Payload(partners)), 1, "granted"},
      {"another partner", rsa.get(), SignToken("RS256", rsa_priv, Payload(partners)), 2,
       "refused"},
      {"claim missing", rsa.get(), SignToken("RS256", rsa_priv, Payload("")), 1, "refused"},
      {"claim a number", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":7")), 7, "granted"},
      {"claim a number, another partner", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":7")), 8, "refused"},
      {"claim an empty array", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":[]")), 1, "refused"},
      {"claim at the 64-bit edge", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":[9223372036854775807]")),
       kEdge, "granted"},
      // Through a double both would be 2^63: the neighbour must not pass.
      {"neighbour of the 64-bit edge", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":9223372036854775807")),
       kEdge - 1, "refused"},
      {"claim a text", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":\"1\"")), 1,
       "token partner claim is not a partner id or an array of them"},
      {"claim an array with a text", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":[1,\"3\"]")), 1,
       "token partner claim is not a partner id or an array of them"},
      {"claim a fraction", rsa.get(),
       SignToken("RS256", rsa_priv, Payload("\"partner_company_ids\":1.0")), 1,
       "token partner claim is not a partner id or an array of them"},
      {"expired", rsa.get(),
       SignToken("RS256", rsa_priv, "{\"exp\":" + std::to_string(now - 60) + "," + partners + "}"),
       1, "token has expired"},
      {"not yet valid", rsa.get(),
       SignToken("RS256", rsa_priv,
                 "{\"exp\":" + std::to_string(now + 600) + ",\"nbf\":" + std::to_string(now + 60) +
                     "," + partners + "}"),
       1, "token is not yet valid"},
      {"within the clock skew", rsa.get(),
       SignToken("RS256", rsa_priv,
                 "{\"exp\":" + std::to_string(now - 3) + ",\"nbf\":" + std::to_string(now + 3) +
                     "," + partners + "}"),
       1, "granted"},
      {"no expiry", rsa.get(), SignToken("RS256", rsa_priv, "{" + partners + "}"), 1,
       "token has no expiry (exp)"},
      {"expiry a text", rsa.get(),
       SignToken("RS256", rsa_priv, "{\"exp\":\"tomorrow\"," + partners + "}"), 1,
       "token expiry (exp) is not a whole number"},
      {"signed by a stranger", rsa.get(),
       SignToken("RS256", keys_->Text("other_rsa_private"), Payload(partners)), 1,
       "token signature is invalid"},
      {"RSA public key used as an HMAC secret", rsa.get(),
       SignToken("HS256", keys_->Text("rsa_public"), Payload(partners)), 1,
       "token algorithm is not accepted for this key"},
      {"alg none", rsa.get(), SignToken("none", "", Payload(partners)), 1,
       "malformed bearer token"},
      {"alg none with a signature", rsa.get(),
       SignToken("RS256", rsa_priv, Payload(partners), "{\"alg\":\"none\"}"), 1,
       "token algorithm is not accepted for this key"},
      {"RS256 to an EC key", ec.get(), SignToken("RS256", rsa_priv, Payload(partners)), 1,
       "token algorithm is not accepted for this key"},
      {"ES256 to an RSA key", rsa.get(), SignToken("ES256", ec_priv, Payload(partners)), 1,
       "token algorithm is not accepted for this key"},
      {"HS512 to a 48-byte secret", hs.get(),
       SignToken("HS512", keys_->Secret(), Payload(partners)), 1,
       "token algorithm is not accepted for this key"},
      {"two algs in the header", rsa.get(),
       SignToken("HS256", keys_->Text("rsa_public"), Payload(partners),
                 "{\"alg\":\"RS256\",\"alg\":\"HS256\"}"),
       1, "malformed bearer token"},
      {"two segments", rsa.get(), "eyJhbGciOiJSUzI1NiJ9.e30", 1, "malformed bearer token"},
      {"four segments", rsa.get(), SignToken("RS256", rsa_priv, Payload(partners)) + ".x", 1,
       "malformed bearer token"},
      {"header not JSON", rsa.get(), "bm90IGpzb24.e30.c2ln", 1, "malformed bearer token"},
      {"padding in a segment", rsa.get(), "eyJhbGciOiJSUzI1NiJ9.e30=.c2ln", 1,
       "malformed bearer token"},
  };
  // Rows that end in an error must give the same error the second time, so a rejected token must
  // not be remembered as a verified one.
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(*c.verifier, c.token, c.partner), c.want) << c.name;
    // The same token again, now from the thread's verified tokens.
    EXPECT_EQ(Outcome(*c.verifier, c.token, c.partner), c.want) << c.name << ", twice";
  }
}

TEST_F(TokenVerifierTest, AudienceAndIssuerMustMatchWhenSet) {
  // The rules are given in order: the name of the partner claim, the audience and the issuer.
  const auto v = Verifier(keys_->Text("ec_public"), {"partners", "reports", "https://id.example"});
  const std::string key = keys_->Text("ec_private");
  const std::string iss = "\"iss\":\"https://id.example\"";
  struct Case {
    std::string members;
    std::string want;
  };
  // An audience may be a single text or an array, in which one matching entry is enough. A missing
  // audience or issuer is treated like a wrong one. In the last row both match, so the token is
  // good, but it has no claim under the configured name and the answer is refused instead of an
  // error.
  const Case cases[] = {
      {"\"partners\":5,\"aud\":\"reports\"," + iss, "granted"},
      {"\"partners\":5,\"aud\":[\"billing\",\"reports\"]," + iss, "granted"},
      {"\"partners\":5,\"aud\":\"billing\"," + iss, "token audience is not accepted"},
      {"\"partners\":5,\"aud\":[\"billing\"]," + iss, "token audience is not accepted"},
      {"\"partners\":5," + iss, "token audience is not accepted"},
      {"\"partners\":5,\"aud\":\"reports\",\"iss\":\"https://evil.example\"",
       "token issuer is not accepted"},
      {"\"partners\":5,\"aud\":\"reports\"", "token issuer is not accepted"},
      // The claim's name is the configured one.
      {"\"partner_company_ids\":5,\"aud\":\"reports\"," + iss, "refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(*v, SignToken("ES256", key, Payload(c.members)), 5), c.want) << c.members;
  }
}

// A token one verifier trusts means nothing to another with another key,
// though the first has it among its thread's verified tokens.
TEST_F(TokenVerifierTest, VerifiedTokensBelongToTheirVerifier) {
  const auto first = Verifier(keys_->Secret());
  // As long as the other secret, so HS256 is accepted here too and only the signature can differ.
  const auto second = Verifier(std::string(48, 'k'));
  const std::string token = SignToken("HS256", keys_->Secret(), Payload("\"partner_company_ids\":4"));
  // This call has to come first, as it puts the token among the thread's verified ones before the
  // second verifier sees it.
  EXPECT_EQ(Outcome(*first, token, 4), "granted");
  EXPECT_EQ(Outcome(*second, token, 4), "token signature is invalid");
  // What a cached token grants is its list, not the last answer.
  EXPECT_EQ(Outcome(*first, token, 5), "refused");
  // The refusal for partner 5 in between must not change what the remembered token grants to
  // partner 4.
  EXPECT_EQ(Outcome(*first, token, 4), "granted");
}

// More tokens than a thread keeps: each is still judged right after the
// oldest were replaced.
TEST_F(TokenVerifierTest, ManyTokensStayJudgedRight) {
  const auto v = Verifier(keys_->Secret());
  std::vector<std::string> tokens;
  // Each token carries its own number as partner id, so no two are alike. With three times as many
  // tokens as there are entries, the second round meets tokens that have since been replaced.
  for (int i = 0; i < 3 * static_cast<int>(auth::VerifiedTokens::kEntries); ++i) {
    tokens.push_back(
        SignToken("HS256", keys_->Secret(), Payload("\"partner_company_ids\":" + std::to_string(i))));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Token i grants partner i alone, and partner i + 1 belongs to the next token. If an entry
      // answered with a neighbour's list, one of these two checks would fail. ASSERT stops at the
      // first wrong answer, so one fault does not flood the output.
      ASSERT_EQ(Outcome(*v, tokens[i], static_cast<int64_t>(i)), "granted") << i;
      ASSERT_EQ(Outcome(*v, tokens[i], static_cast<int64_t>(i) + 1), "refused") << i;
    }
  }
}

}  // namespace
}  // namespace tarvelin
