#pragma once
// The settings of the service: read once by start-up from the process
// environment, which the optional settings file fills in for names the
// environment lacks. Not thread-safe (it writes the environment); call it
// before any other thread starts.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tarvelin {

// The nine settings as texts, each trimmed of white space. Only DBName and
// DBUser are checked (by Load); nothing here turns a text into a number.
struct Config {
  std::string AppPort;      // APP_PORT, default "8095"
  std::string DBHost;       // DB_HOST, default "127.0.0.1"
  std::string DBPort;       // DB_PORT, default "3306"
  std::string DBName;       // DB_NAME, required
  std::string DBUser;       // DB_USER, required
  std::string DBPass;       // DB_PASS, may be empty
  std::string DBCharset;    // DB_CHARSET, default "utf8mb4"
  std::string DBParseTime;  // DB_PARSE_TIME, default "true"
  std::string DBLoc;        // DB_LOC, default "Asia%2FBangkok" (percent-encoded)

  // The MySQL connection string, every field copied without escaping. It
  // holds the password in clear: hand it to the pool only, never log it.
  std::string MySQLDSN() const;
};

// Applies the settings file at envPath (skipped when empty; any failure of
// it is ignored), then reads the nine settings. Fails with
// "DB_NAME is required" or else "DB_USER is required".
Result<Config> Load(const std::string& envPath);

// The value of the environment variable key trimmed of white space, or
// fallback when that is empty (unset, empty or blank alike).
std::string getEnv(const char* key, std::string_view fallback);

// Sets, from the settings file at path, each variable the environment does
// not hold yet (first line wins). Returns the error that stopped reading:
// the file could not be opened or read, or a line held more than 65,535
// bytes before its line feed; lines before that stay applied. Only a
// regular file of at most 1 MiB is read: anything else (a FIFO, a device,
// a larger file) is refused before any line is applied.
Status loadDotEnv(const std::string& path);

}  // namespace tarvelin
