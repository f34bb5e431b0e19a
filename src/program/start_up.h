#pragma once
// The settings that serving and --check both start from, read with the same
// errors, and the limits the pool and the public port take from them. Called
// by Serve and Check (program/serve.cpp, program/check.cpp).

#include "database/pool.h"
#include "front/session.h"
#include "settings/config.h"
#include "settings/limits.h"
#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::program {

struct Settings {
  settings::Config cfg;
  settings::Limits lim;
  DbTls tls;
};

// `.env` and the environment, then the limits and the database link's TLS;
// a failure's text begins "load config failed: ".
Result<Settings> LoadSettings();

database::PoolLimits PoolLimitsOf(const settings::Limits& lim);

// The public port's limits, its connection cap kept below the descriptor
// limit (ConnectionCap): read after PrepareProcess.
front::HttpLimits HttpLimitsOf(const settings::Limits& lim);

}  // namespace tarvelin::program
