/*
 * Turns the environment into checked settings, then derives from them the limits that the pool and
 * the public port run under. LoadSettings stops at its first fault, so a caller gets either a
 * complete Settings or one error. The two limit functions only map values, while
 * CheckReplicaAccess goes to the database and drives the event loop itself.
 */
#include "program/start_up.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "database/probe.h"
#include "database/replica_status.h"
#include "program/process.h"
#include "settings/db_tls.h"
#include "shared/run_to_end.h"

namespace tarvelin::program {

namespace {

// The key file's text judged once here, so that serving and --check refuse
// the same keys.
Result<std::unique_ptr<const auth::TokenVerifier>> MakeVerifier(const settings::AuthSettings& a) {
  // Having no key is a success that carries a null verifier, so callers must tell failure by the
  // Result and not by the pointer.
  if (!a.enabled()) return std::unique_ptr<const auth::TokenVerifier>();
  Result<auth::VerificationKey> key = auth::VerificationKey::FromText(a.key_text);
  // LoadSettings puts its own prefix in front, which gives "load config failed: AUTH_JWT_KEY_FILE:
  // ", the path, then the cause.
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
  Result<DbTls> tls = settings::LoadDbTls();
  if (!tls) return tls.error().Wrap("load config failed: ");
  Result<settings::AuthSettings> access = settings::LoadAuth();
  if (!access) return access.error().Wrap("load config failed: ");
  Result<std::unique_ptr<const auth::TokenVerifier>> verifier = MakeVerifier(access.value());
  if (!verifier) return verifier.error().Wrap("load config failed: ");
  // The moves come last because MakeVerifier still had to read `access`; the values stand in the
  // order in which Settings declares its members.
  return Settings{std::move(cfg).value(), std::move(limits).value(), std::move(tls).value(),
                  std::move(access).value(), std::move(verifier).value()};
}

database::PoolLimits PoolLimitsOf(const settings::Limits& lim) {
  // Starts from the pool's own defaults, because refusal_pause is only ever lowered from its
  // default: with a write_response of 4 s it ends up at 2 s or less.
  database::PoolLimits pool;
  pool.connect_timeout = lim.db_connect_timeout;
  pool.max_waiters = lim.db_max_waiters;
  // A refusal held past the answer's own time limit would reach no one.
  pool.refusal_pause =
      std::min<database::Clock::duration>(pool.refusal_pause, lim.write_response / 2);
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

Status CheckReplicaAccess(boost::asio::io_context& ioc, database::Pool& pool,
                          const settings::Limits& lim) {
  if (!lim.db_max_replica_lag) return Status();
  std::optional<Result<database::ReplicaStatus>> read =
      RunToEnd<Result<database::ReplicaStatus>>(ioc, [&pool](boost::asio::any_io_executor strand) {
        return database::ReadReplicaStatus(strand, pool, database::Probe::kStatementTime);
      });
  // An empty optional means the loop stopped before the read had an outcome; an error inside the
  // Result means the read ended and failed.
  if (!read) return Error("replica check failed: the read did not end");
  if (!read->ok()) return read->error().Wrap("replica check failed: ");
  return Status();
}

}  // namespace tarvelin::program
