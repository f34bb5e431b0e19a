#include "database/mysql.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <optional>

#include "database/dsn.h"

namespace tarvelin::database {

Result<std::unique_ptr<Pool>> NewMySql(boost::asio::io_context& ioc,
                                       std::string_view dsn, PoolLimits limits) {
  Result<ConnectParams> params = ParseDsn(dsn);
  if (!params) return params.error().Wrap("sql.Open: ");

  auto pool = std::make_unique<Pool>(ioc.get_executor(),
                                     std::move(params).value(), limits);
  std::optional<Status> pinged;
  auto strand = boost::asio::make_strand(ioc);
  boost::asio::co_spawn(strand, pool->Ping(strand),
                        [&](std::exception_ptr e, Status s) {
                          if (e) s = Status(Error("ping failed unexpectedly"));
                          pinged = std::move(s);
                        });
  ioc.run();
  ioc.restart();
  if (!pinged || !pinged->ok()) {
    return (pinged ? pinged->error() : Error("ping did not finish"))
        .Wrap("db.Ping: ");
  }
  pool->StartHousekeeping();
  return pool;
}

}  // namespace tarvelin::database
