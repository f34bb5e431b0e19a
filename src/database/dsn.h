#pragma once
// Reading of the MySQL connection string
//   [user[:password]@][net[(address)]]/dbname[?option=value&...]
// into the pieces that the database client is handed one by one. Called when
// the pool is created; pure functions, safe from any thread.
//
// The network and the parseTime and loc options are checked but not kept:
// the network can only be tcp, and every time is read as text that the
// server formats, so neither a time parser nor a zone has anything to do.

#include <string>
#include <string_view>
#include <vector>

#include "shared/db_tls.h"
#include "shared/error.h"

namespace tarvelin::database {

struct ConnectParams {
  std::string user;
  std::string password;
  std::string address;                // "host:port" as written; ":3306" added when no port
                                      // is given (the host bracketed if it holds ":")
  std::string database;               // percent-decoded
  std::vector<std::string> charsets;  // "SET NAMES" candidates, in order; may be empty
  DbTls tls = {};                     // not in the string: the caller sets it
};

// Reads dsn. The error texts are those of the reading rules, without the
// "sql.Open: " prefix that the caller puts in front.
Result<ConnectParams> ParseDsn(std::string_view dsn);

}  // namespace tarvelin::database
