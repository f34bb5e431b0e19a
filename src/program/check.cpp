/*
 * Runs the start-up steps in order, settings, database ping, replica access and a prepared read of
 * the table, and stops at the first that fails. Each step uses what the one before it produced:
 * the settings open the pool, and the pool serves both later checks. One io_context, local to the
 * call, drives the database work.
 */
#include "program/check.h"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <optional>

#include "database/mysql.h"
#include "database/probe.h"
#include "program/start_up.h"
#include "reports/case_sql.h"
#include "shared/run_to_end.h"

namespace tarvelin::program {

int Check() {
  const auto failed = [](const Error& err) {
    std::fprintf(stderr, "tarvelin: check failed: %s\n", err.text().c_str());
    return 1;
  };
  Result<Settings> loaded = LoadSettings();
  if (!loaded) return failed(loaded.error());
  const Settings& s = loaded.value();
  std::printf("settings: ok\n");
  if (s.verifier) std::printf("tokens: %s\n", s.verifier->key().description().c_str());
  // Piped output is buffered, so flushing puts the passed steps out before a slow or failing next
  // step writes to standard error.
  std::fflush(stdout);

  // Declared before the pool and the probe, which use it, so it is destroyed after them.
  boost::asio::io_context ioc(1);
  Result<std::unique_ptr<database::Pool>> pool =
      database::NewMySql(ioc, s.cfg.MySqlDsn(), s.tls, PoolLimitsOf(s.lim));
  if (!pool) return failed(pool.error().Wrap("mysql connect failed: "));
  std::printf("database: %s on %s:%s as %s: answered a ping\n", s.cfg.db_name.c_str(),
              s.cfg.db_host.c_str(), s.cfg.db_port.c_str(), s.cfg.db_user.c_str());
  std::fflush(stdout);
  const Status replica = CheckReplicaAccess(ioc, *pool.value(), s.lim);
  if (!replica.ok()) return failed(replica.error());
  if (s.lim.db_max_replica_lag) {
    std::printf("replica: %s may read the replica status\n", s.cfg.db_user.c_str());
    std::fflush(stdout);
  }

  // The readiness check's own test: the reports' statement prepared on a
  // connection of the check's own.
  database::Probe probe(ioc.get_executor(), *pool.value(), reports::ReadinessSql());
  std::optional<Status> table =
      RunToEnd<Status>(ioc, [&probe](boost::asio::any_io_executor) { return probe.Check(); });
  // An empty optional means the coroutine gave no status at all, unlike a status that holds an
  // error.
  if (!table) return failed(Error("read service_cases: the check did not end"));
  if (!table->ok()) return failed(table->error().Wrap("read service_cases: "));
  std::printf("table: service_cases can be read\ncheck passed\n");
  return 0;
}

}  // namespace tarvelin::program
