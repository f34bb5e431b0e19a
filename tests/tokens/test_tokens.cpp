/*
 * Makes key files with the openssl command and builds signed tokens in process. The TestKeys
 * constructor fills a fresh directory, Text and Secret read from it, and the destructor deletes
 * it, so a key's text must be read while the object lives. SignToken encodes header and payload,
 * joins them with a dot and passes that text to Hmac or Sign, chosen by the algorithm's prefix. EC
 * signatures go through RawEcSignature before they are encoded.
 */
#include "test_tokens.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace tarvelin::testing {

namespace {

// ASSERT_EQ returns from this function alone, so after a failed command the TestKeys constructor
// still runs the next one. Stderr is dropped; the failure message shows the command instead.
void Openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Looks at the ending alone: "HS384" and "ES384" both give SHA-384, and a name ending in neither
// 384 nor 512 falls back to SHA-256.
const EVP_MD* Digest(std::string_view alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

std::string Hmac(std::string_view alg, const std::string& secret, std::string_view input) {
  // Room for the largest digest; HMAC sets len to the bytes really written, 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(Digest(alg), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// ECDSA's DER signature as JWS writes it: r and s, each padded to the
// curve's size.
std::string RawEcSignature(EVP_PKEY* key, const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, hence a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  // Bits rounded up to whole bytes: P-256 gives (256 + 7) / 8 = 32 and a 64-byte signature, P-384
  // gives 48 and 96.
  const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
  std::string raw(2 * half, '\0');
  // The padding goes in front, so an r or s with leading zero bytes still fills its half.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + half,
               half);
  return raw;
}

std::string Sign(std::string_view alg, const std::string& pem, std::string_view input) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  EXPECT_TRUE(key) << "not a private key";
  // EXPECT_TRUE does not stop the function; returning here keeps a null key out of the signing
  // calls.
  if (!key) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, Digest(alg), nullptr, key.get());
  // With no output buffer this call just reports the largest size a signature can have.
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // The second call set len to the real size; a DER-encoded ECDSA signature is often shorter than
  // the maximum.
  sig.resize(len);
  return alg.starts_with("ES") ? RawEcSignature(key.get(), sig) : sig;
}

}  // namespace

TestKeys::TestKeys() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char dir[] = "/tmp/tarvelin-keys-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  dir_ = dir;
  // The public half is derived from the private file, so the order of the two commands matters,
  // and dir_ must be set before Path is used.
  const auto pair = [this](const std::string& name, const std::string& genpkey) {
    Openssl("genpkey " + genpkey + " -out " + Path(name + "_private"));
    Openssl("pkey -in " + Path(name + "_private") + " -pubout -out " + Path(name + "_public"));
  };
  pair("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  pair("other_rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  pair("short_rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  pair("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  pair("ec384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  // Printable secrets, as an operator pastes them; the line feed is not
  // part of the secret.
  Openssl("rand -hex -out " + Path("secret") + " 24");
  std::ofstream(Path("short_secret")) << std::string(31, 's') << "\n";
}

TestKeys::~TestKeys() { std::filesystem::remove_all(dir_); }

std::string TestKeys::Text(std::string_view name) const {
  std::ifstream in(Path(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TestKeys::Secret() const {
  std::string s = Text("secret");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    // At most 12 bits wait here, so older bits shifted off the top of acc do no harm. The byte
    // 0x4D gives 010011 = 19, 'T', and leaves the bits 01.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are filled with zeros on the right: 01 becomes 010000 = 16, 'Q', so "M" encodes
  // as "TQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string SignToken(std::string_view alg, const std::string& key, std::string_view payload_json,
                      std::string_view header_json) {
  // A header passed in is used as it is, so it may name another algorithm than the one that signs.
  const std::string header = header_json.empty()
                                 ? "{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}"
                                 : std::string(header_json);
  const std::string input = Base64Url(header) + "." + Base64Url(payload_json);
  std::string sig;
  if (alg.starts_with("HS")) sig = Hmac(alg, key, input);
  if (alg.starts_with("RS") || alg.starts_with("ES")) sig = Sign(alg, key, input);
  return input + "." + Base64Url(sig);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace tarvelin::testing
