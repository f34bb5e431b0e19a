#pragma once
// Opening of the database pool at start-up.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "database/pool.h"
#include "shared/error.h"

namespace tarvelin::database {

// Reads the connection string, creates the pool with its limits and the
// link's TLS, and proves it with one ping. Runs `ioc` until the ping has
// ended, so it must be called before serving starts. Errors begin
// "sql.Open: " (a fault in the string) or "db.Ping: " (the server could not
// be reached or refused the login or its TLS).
Result<std::unique_ptr<Pool>> NewMySql(boost::asio::io_context& ioc, std::string_view dsn,
                                       const DbTls& tls, PoolLimits limits);

}  // namespace tarvelin::database
