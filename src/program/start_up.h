#pragma once
// The settings that serving and --check both start from, read with the same
// errors, and the limits the pool and the public port take from them. Called
// by Serve and Check (program/serve.cpp, program/check.cpp).

#include <memory>

#include "auth/token_verifier.h"
#include "database/pool.h"
#include "front/session.h"
#include "settings/auth.h"
#include "settings/config.h"
#include "settings/limits.h"
#include "shared/error.h"

namespace tarvelin::program {

struct Settings {
  settings::Config cfg;
  settings::Limits lim;
  settings::AuthSettings auth;
  // Made from `auth` when AUTH_JWT_KEY_FILE is set; null otherwise.
  std::unique_ptr<const auth::TokenVerifier> verifier;
};

// `.env` and the environment, then the limits, then the bearer-token
// settings with their key judged; a failure's text begins
// "load config failed: ".
Result<Settings> LoadSettings();

database::PoolLimits PoolLimitsOf(const settings::Limits& lim);

// The public port's limits, its connection cap kept below the descriptor
// limit (ConnectionCap): read after PrepareProcess.
front::HttpLimits HttpLimitsOf(const settings::Limits& lim);

}  // namespace tarvelin::program
