#pragma once
// The settings that serving and --check both start from, read with the same
// errors, and the limits the pool and the public port take from them. Called
// by Serve and Check (program/serve.cpp, program/check.cpp).

#include <boost/asio/io_context.hpp>
#include <memory>

#include "auth/token_verifier.h"
#include "database/pool.h"
#include "front/session.h"
#include "settings/auth.h"
#include "settings/config.h"
#include "settings/limits.h"
#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::program {

struct Settings {
  settings::Config cfg;
  settings::Limits lim;
  DbTls tls;
  settings::AuthSettings auth;
  // Made from `auth` when AUTH_JWT_KEY_FILE is set; null otherwise.
  std::unique_ptr<const auth::TokenVerifier> verifier;
};

// `.env` and the environment, then the limits, the database link's TLS and
// the bearer-token settings with their key judged; a failure's text begins
// "load config failed: ".
Result<Settings> LoadSettings();

database::PoolLimits PoolLimitsOf(const settings::Limits& lim);

// The public port's limits, its connection cap kept below the descriptor
// limit (ConnectionCap): read after PrepareProcess.
front::HttpLimits HttpLimitsOf(const settings::Limits& lim);

// With DB_MAX_REPLICA_LAG set, whether the login may read the replica
// status: one read on a connection of its own (whatever it finds: /ready
// judges the lag). Ok at once without the setting. Runs `ioc` until the
// read ends, so only before serving. A failure's text begins "replica check
// failed: ".
Status CheckReplicaAccess(boost::asio::io_context& ioc, database::Pool& pool,
                          const settings::Limits& lim);

}  // namespace tarvelin::program
