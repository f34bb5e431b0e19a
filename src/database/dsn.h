#pragma once
// Reading of the MySQL connection string
//   [user[:password]@][net[(address)]]/dbname[?option=value&...]
// into the pieces that the database client is handed one by one. Called when
// the pool is created; pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tarvelin {

struct ConnectParams {
  std::string user;
  std::string password;
  std::string net;       // always "tcp": the only network served
  std::string address;   // "host:port" as written; ":3306" added when no port
                         // is given (the host bracketed if it holds ":")
  std::string database;  // percent-decoded
  std::vector<std::string> charsets;  // "SET NAMES" candidates, in order; may be empty
  bool parse_time = true;
  std::string location = "UTC";  // a zone known to ZoneExists
};

// Reads dsn. The error texts are those of the reading rules, without the
// "sql.Open: " prefix that the caller puts in front.
Result<ConnectParams> ParseDsn(std::string_view dsn);

// Splits "host:port" and "[ipv6]:port" into host and port; an IPv6 address
// must stand in brackets. "[::1]:3306" gives {"::1", "3306"}.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace tarvelin
