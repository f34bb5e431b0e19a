#pragma once
// The settings of the service: read once by start-up from the process
// environment, which the optional settings file fills in for names the
// environment lacks. Not thread-safe (it writes the environment); call it
// before any other thread starts.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tarvelin::settings {

// The nine settings as texts, each trimmed of white space. Only db_name and
// db_user are checked (by Load); nothing here turns a text into a number.
struct Config {
  std::string app_port;       // APP_PORT, default "8095"
  std::string db_host;        // DB_HOST, default "127.0.0.1"
  std::string db_port;        // DB_PORT, default "3306"
  std::string db_name;        // DB_NAME, required
  std::string db_user;        // DB_USER, required
  std::string db_pass;        // DB_PASS, may be empty
  std::string db_charset;     // DB_CHARSET, default "utf8mb4"
  std::string db_parse_time;  // DB_PARSE_TIME, default "true"
  std::string db_loc;         // DB_LOC, default "Asia%2FBangkok" (percent-encoded)

  // The MySQL connection string, every field copied without escaping. It
  // holds the password in clear: hand it to the pool only, never log it.
  std::string MySqlDsn() const;
};

// Applies the settings file at env_path (skipped when empty; any failure of
// it is ignored), then reads the nine settings. Fails with
// "DB_NAME is required" or else "DB_USER is required".
Result<Config> Load(const std::string& env_path);

// The value of the environment variable key trimmed of white space, or
// fallback when that is empty (unset, empty or blank alike).
std::string GetEnv(const char* key, std::string_view fallback);

// Sets, from the settings file at path, each variable the environment does
// not hold yet (first line wins). Returns the error that stopped reading:
// the file could not be opened or read, or a line held more than 65,535
// bytes before its line feed; lines before that stay applied. Only a
// regular file of at most 1 MiB is read: anything else (a FIFO, a device,
// a larger file) is refused before any line is applied.
Status LoadDotEnv(const std::string& path);

}  // namespace tarvelin::settings
