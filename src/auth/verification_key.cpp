#include "auth/verification_key.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <array>
#include <memory>

namespace tarvelin::auth {

namespace {

constexpr Error::Kind kInvalid = Error::Kind::kInvalidArgument;

constexpr std::array<std::string_view, 9> kAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
constexpr unsigned kHs256 = 1u << 0, kHs384 = 1u << 1, kHs512 = 1u << 2;
constexpr unsigned kRsa = 7u << 3;
constexpr unsigned kEs256 = 1u << 6, kEs384 = 1u << 7, kEs512 = 1u << 8;

// RFC 7518 wants an HMAC key at least as long as the hash, and a 2048-bit
// RSA key at least.
constexpr size_t kMinSecret = 32;
constexpr unsigned kMinRsaBits = 2048;

constexpr std::string_view kPemStart = "-----BEGIN ";

struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* k) const { gnutls_pubkey_deinit(k); }
};
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;

std::string AlgorithmList(unsigned accepted) {
  std::string out;
  for (size_t i = 0; i < kAlgorithms.size(); ++i) {
    if ((accepted & (1u << i)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += kAlgorithms[i];
  }
  return out;
}

// The algorithms of an EC key's curve, or 0 for a curve JWS has none for.
unsigned CurveAlgorithms(gnutls_pubkey_t key, std::string& name) {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  if (gnutls_pubkey_export_ecc_raw(key, &curve, nullptr, nullptr) < 0) return 0;
  switch (curve) {
    case GNUTLS_ECC_CURVE_SECP256R1:
      name = "P-256";
      return kEs256;
    case GNUTLS_ECC_CURVE_SECP384R1:
      name = "P-384";
      return kEs384;
    case GNUTLS_ECC_CURVE_SECP521R1:
      name = "P-521";
      return kEs512;
    default:
      return 0;
  }
}

}  // namespace

Result<VerificationKey> VerificationKey::FromText(std::string_view text) {
  // A PEM text anywhere, after a blank line or a note too, is never taken
  // as a secret: a public key read as an HMAC secret lets anyone sign.
  if (text.find(kPemStart) == std::string_view::npos) return FromSecret(text);
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return Error("holds a private key: give the public key only", kInvalid);
  }
  return FromPem(text);
}

Result<VerificationKey> VerificationKey::FromSecret(std::string_view text) {
  // `echo secret > file` leaves a line end that is no part of the secret.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() < kMinSecret) {
    return Error(
        "an HMAC secret of " + std::to_string(text.size()) + " bytes is too short (at least 32)",
        kInvalid);
  }
  VerificationKey k;
  k.bytes_.assign(text);
  k.accepted_ = kHs256 | (text.size() >= 48 ? kHs384 : 0) | (text.size() >= 64 ? kHs512 : 0);
  k.description_ = "HMAC secret (" + AlgorithmList(k.accepted_) + ")";
  return k;
}

Result<VerificationKey> VerificationKey::FromPem(std::string_view text) {
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return Error("cannot make a public key", kInvalid);
  const Pubkey key(raw);
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                           static_cast<unsigned>(text.size())};
  if (gnutls_pubkey_import(key.get(), &pem, GNUTLS_X509_FMT_PEM) < 0) {
    return Error("not a PEM public key (-----BEGIN PUBLIC KEY-----)", kInvalid);
  }
  VerificationKey k;
  unsigned bits = 0;
  std::string curve;
  const int pk = gnutls_pubkey_get_pk_algorithm(key.get(), &bits);
  if (pk == GNUTLS_PK_RSA && bits < kMinRsaBits) {
    return Error("an RSA key of " + std::to_string(bits) + " bits is too short (at least 2048)",
                 kInvalid);
  }
  if (pk == GNUTLS_PK_RSA) {
    k.accepted_ = kRsa;
    k.description_ = "RSA " + std::to_string(bits) + "-bit public key";
  } else if (pk == GNUTLS_PK_ECDSA) {
    k.accepted_ = CurveAlgorithms(key.get(), curve);
    k.description_ = "EC " + curve + " public key";
  }
  if (k.accepted_ == 0) {
    return Error("not an RSA key nor an EC key on P-256, P-384 or P-521", kInvalid);
  }
  k.description_ += " (" + AlgorithmList(k.accepted_) + ")";
  k.bytes_.assign(text);
  return k;
}

bool VerificationKey::Accepts(std::string_view alg) const {
  for (size_t i = 0; i < kAlgorithms.size(); ++i) {
    if (kAlgorithms[i] == alg) return (accepted_ & (1u << i)) != 0;
  }
  return false;
}

}  // namespace tarvelin::auth
