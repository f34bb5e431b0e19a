#include "program/start_up.h"

#include <utility>

#include "program/process.h"

namespace tarvelin::program {

namespace {

// The key file's text judged once here, so that serving and --check refuse
// the same keys.
Result<std::unique_ptr<const auth::TokenVerifier>> MakeVerifier(const settings::AuthSettings& a) {
  if (!a.enabled()) return std::unique_ptr<const auth::TokenVerifier>();
  Result<auth::VerificationKey> key = auth::VerificationKey::FromText(a.key_text);
  if (!key) return key.error().Wrap("AUTH_JWT_KEY_FILE: " + a.key_file + ": ");
  return std::make_unique<const auth::TokenVerifier>(
      std::move(key).value(), auth::TokenRules{a.partner_claim, a.audience, a.issuer});
}

}  // namespace

Result<Settings> LoadSettings() {
  Result<settings::Config> cfg = settings::Load(".env");
  if (!cfg) return cfg.error().Wrap("load config failed: ");
  Result<settings::Limits> limits = settings::LoadLimits();
  if (!limits) return limits.error().Wrap("load config failed: ");
  Result<settings::AuthSettings> access = settings::LoadAuth();
  if (!access) return access.error().Wrap("load config failed: ");
  Result<std::unique_ptr<const auth::TokenVerifier>> verifier = MakeVerifier(access.value());
  if (!verifier) return verifier.error().Wrap("load config failed: ");
  return Settings{std::move(cfg).value(), std::move(limits).value(), std::move(access).value(),
                  std::move(verifier).value()};
}

database::PoolLimits PoolLimitsOf(const settings::Limits& lim) {
  database::PoolLimits pool;
  pool.connect_timeout = lim.db_connect_timeout;
  pool.max_waiters = lim.db_max_waiters;
  return pool;
}

front::HttpLimits HttpLimitsOf(const settings::Limits& lim) {
  front::HttpLimits http;
  http.read_header = lim.read_header;
  http.read_request = lim.read_request;
  http.write_response = lim.write_response;
  http.idle = lim.idle;
  http.max_connections = ConnectionCap(lim.max_connections);
  return http;
}

}  // namespace tarvelin::program
