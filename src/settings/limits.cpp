#include "settings/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include "settings/config.h"
#include "shared/host_port.h"

namespace tarvelin::settings {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kMaxDuration = std::chrono::hours(24);
constexpr uint64_t kMaxCount = 1000000;
constexpr uint64_t kMaxEventLoops = 256;

std::optional<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max) {
    return std::nullopt;
  }
  return v;
}

// Sets `out` from the variable `name` when it is set; false when its text is
// not a valid duration.
bool ReadDuration(const char* name, milliseconds& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  if (std::optional<milliseconds> d = ParseDurationSetting(text)) {
    out = *d;
    return true;
  }
  err = Error(std::string(name) + ": invalid duration \"" + text +
              "\" (a whole number with ms, s or m, e.g. 30s)");
  return false;
}

// As ReadDuration, for a bound that is off while unset.
bool ReadOptionalDuration(const char* name, std::optional<milliseconds>& out,
                          std::optional<Error>& err) {
  milliseconds read{0};  // no duration setting is 0: still 0 means unset
  if (!ReadDuration(name, read, err)) return false;
  if (read.count() != 0) out = read;
  return true;
}

bool ReadCount(const char* name, size_t& out, std::optional<Error>& err, uint64_t max = kMaxCount) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  if (std::optional<uint64_t> n = ParseCount(text, max)) {
    out = static_cast<size_t>(*n);
    return true;
  }
  err = Error(std::string(name) + ": invalid count \"" + text + "\" (a whole number from 1 to " +
              std::to_string(max) + ")");
  return false;
}

bool ReadSwitch(const char* name, bool& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  if (text == "true" || text == "false") {
    out = text == "true";
    return true;
  }
  err = Error(std::string(name) + ": invalid switch \"" + text + "\" (true or false)");
  return false;
}

// "host:port" with a port from 1 to 65535 written without a leading zero;
// a host that holds ":" is written in brackets ("[::1]:9095"). The host is
// looked up when the listener opens, which refuses any other stray bracket.
bool ReadAddress(const char* name, std::string& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  const std::optional<HostPort> hp = SplitAtLastColon(text);
  const bool valid_host =
      hp && (hp->bracketed || (!hp->host.empty() && hp->host.find(':') == std::string_view::npos));
  // No leading zero, which refuses port 0 too.
  if (valid_host && ParsePort(hp->port) && hp->port[0] != '0') {
    out = text;
    return true;
  }
  err = Error(std::string(name) + ": invalid address \"" + text +
              "\" (host:port, e.g. 127.0.0.1:9095)");
  return false;
}

// An IPv4 or IPv6 literal, the latter with or without brackets, kept
// without them. A host name is refused rather than looked up: it may stand
// for several addresses, or for others at the next start, and a listener
// on just one of them would surprise the proxy in front.
bool ReadListenHost(const char* name, std::string& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  const std::string host = bracketed ? text.substr(1, text.size() - 2) : text;
  in6_addr parsed;
  if (::inet_pton(AF_INET6, host.c_str(), &parsed) == 1 ||
      (!bracketed && ::inet_pton(AF_INET, host.c_str(), &parsed) == 1)) {
    out = host;
    return true;
  }
  err = Error(std::string(name) + ": invalid IP address \"" + text +
              "\" (an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1, not a host name)");
  return false;
}

bool ReadLogFormat(const char* name, log::Format& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  if (text == "text" || text == "json") {
    out = text == "json" ? log::Format::kJson : log::Format::kText;
    return true;
  }
  err = Error(std::string(name) + ": invalid format \"" + text + "\" (text or json)");
  return false;
}

}  // namespace

size_t DefaultEventLoops() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

size_t DefaultMemoryBudgetMib() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 256;
  const uint64_t mib = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) >> 20;
  return static_cast<size_t>(std::clamp<uint64_t>(mib / 16, 64, 256));
}

std::optional<milliseconds> ParseDurationSetting(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = text.substr(digits);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  if (digits == 0 || ec != std::errc()) return std::nullopt;
  uint64_t per_unit;
  if (unit == "ms") {
    per_unit = 1;
  } else if (unit == "s") {
    per_unit = 1000;
  } else if (unit == "m") {
    per_unit = 60000;
  } else {
    return std::nullopt;
  }
  const uint64_t max = static_cast<uint64_t>(kMaxDuration.count());
  if (n == 0 || n > max / per_unit) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(n * per_unit));
}

Result<Limits> LoadLimits() {
  Limits l;
  std::optional<Error> err;
  if (ReadListenHost("APP_HOST", l.app_host, err) &&
      ReadDuration("HTTP_READ_HEADER_TIMEOUT", l.read_header, err) &&
      ReadDuration("HTTP_READ_TIMEOUT", l.read_request, err) &&
      ReadDuration("HTTP_WRITE_TIMEOUT", l.write_response, err) &&
      ReadDuration("HTTP_IDLE_TIMEOUT", l.idle, err) &&
      ReadCount("HTTP_MAX_CONNECTIONS", l.max_connections, err) &&
      ReadCount("HTTP_MEMORY_BUDGET_MIB", l.memory_budget_mib, err) &&
      ReadCount("APP_EVENT_LOOPS", l.event_loops, err, kMaxEventLoops) &&
      ReadDuration("DB_CONNECT_TIMEOUT", l.db_connect_timeout, err) &&
      ReadCount("DB_MAX_WAITERS", l.db_max_waiters, err) &&
      ReadSwitch("DB_LITERAL_SQL", l.literal_sql, err) &&
      ReadDuration("DB_SCHEMA_CHECK_INTERVAL", l.db_schema_check_interval, err) &&
      ReadOptionalDuration("DB_MAX_REPLICA_LAG", l.db_max_replica_lag, err) &&
      ReadDuration("SHUTDOWN_TIMEOUT", l.shutdown_grace, err) &&
      ReadAddress("ADMIN_ADDR", l.admin_addr, err) &&
      ReadLogFormat("LOG_FORMAT", l.log_format, err)) {
    return l;
  }
  return *err;
}

Result<log::Format> LoadLogFormat() {
  log::Format format = log::Format::kText;
  std::optional<Error> err;
  if (ReadLogFormat("LOG_FORMAT", format, err)) return format;
  return *err;
}

}  // namespace tarvelin::settings
