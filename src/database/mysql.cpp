/*
 * Turns a connection string into a pool that has completed one ping, stopping at the first step
 * that fails.
 */
#include "database/mysql.h"

#include <optional>

#include "database/dsn.h"
#include "shared/run_to_end.h"

namespace tarvelin::database {

Result<std::unique_ptr<Pool>> NewMySql(boost::asio::io_context& ioc, std::string_view dsn,
                                       const DbTls& tls, PoolLimits limits) {
  Result<ConnectParams> params = ParseDsn(dsn);
  if (!params) return params.error().Wrap("sql.Open: ");
  // ParseDsn leaves tls at its default, so it must be set before the params move into the pool.
  params.value().tls = tls;

  auto pool = std::make_unique<Pool>(ioc.get_executor(), std::move(params).value(), limits);
  std::optional<Status> pinged = RunToEnd<Status>(
      ioc, [&pool](boost::asio::any_io_executor strand) { return pool->Ping(strand); });
  if (!pinged) return Error("db.Ping: ping failed unexpectedly");
  if (!pinged->ok()) return pinged->error().Wrap("db.Ping: ");
  // Started last because the sweep timer's handler holds a raw pointer to the pool: one dropped on
  // a failed ping has no wait pending.
  pool->StartHousekeeping();
  return pool;
}

}  // namespace tarvelin::database
