#include "settings/limits.h"

#include <charconv>
#include <optional>
#include <string>

#include "settings/config.h"

namespace tarvelin {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kMaxDuration = std::chrono::hours(24);
constexpr uint64_t kMaxCount = 1000000;

std::optional<uint64_t> ParseCount(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > kMaxCount) {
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

bool ReadCount(const char* name, size_t& out, std::optional<Error>& err) {
  const std::string text = GetEnv(name, "");
  if (text.empty()) return true;
  if (std::optional<uint64_t> n = ParseCount(text)) {
    out = static_cast<size_t>(*n);
    return true;
  }
  err = Error(std::string(name) + ": invalid count \"" + text +
              "\" (a whole number from 1 to 1000000)");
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

}  // namespace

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
  if (ReadDuration("HTTP_READ_HEADER_TIMEOUT", l.read_header, err) &&
      ReadDuration("HTTP_READ_TIMEOUT", l.read_request, err) &&
      ReadDuration("HTTP_WRITE_TIMEOUT", l.write_response, err) &&
      ReadDuration("HTTP_IDLE_TIMEOUT", l.idle, err) &&
      ReadCount("HTTP_MAX_CONNECTIONS", l.max_connections, err) &&
      ReadDuration("DB_CONNECT_TIMEOUT", l.db_connect_timeout, err) &&
      ReadCount("DB_MAX_WAITERS", l.db_max_waiters, err) &&
      ReadSwitch("DB_LITERAL_SQL", l.literal_sql, err)) {
    return l;
  }
  return *err;
}

}  // namespace tarvelin
