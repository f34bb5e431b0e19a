/*
 * Holds the settings as one constant table and renders it as aligned text. Nothing here reads the
 * environment: a default in a row is only text to display, so a default changed where the values
 * are loaded has to be changed here as well. The span and the text both come from the same array
 * in the same order, so a new row shows up in both without further code.
 */
#include "settings/setting_table.h"

#include <algorithm>

namespace tarvelin::settings {

namespace {

// Meanings stay on one line of a terminal; the README's tables say more.
constexpr SettingInfo kSettings[] = {
    {"APP_PORT", "8095", "", "HTTP port, on all interfaces unless APP_HOST names one"},
    {"APP_HOST", "", "unset", "the HTTP port's one IP address, e.g. 127.0.0.1 or ::1"},
    {"DB_HOST", "127.0.0.1", "", "MySQL server host"},
    {"DB_PORT", "3306", "", "MySQL server port"},
    {"DB_NAME", "", "required", "database name"},
    {"DB_USER", "", "required", "MySQL user; SELECT on service_cases is all it needs"},
    {"DB_PASS", "", "empty", "MySQL password"},
    {"DB_CHARSET", "utf8mb4", "", "connection character set(s), comma-separated"},
    {"DB_PARSE_TIME", "true", "", "date-time conversion switch of the client"},
    {"DB_LOC", "Asia%2FBangkok", "", "client time zone, percent-encoded"},
    {"DB_TLS", "disabled", "", "TLS to the database: required, verify-ca or verify-identity"},
    {"DB_TLS_CA", "", "unset", "PEM file of the CAs for verify-ca and verify-identity"},
    {"DB_TLS_CERT", "", "unset", "client certificate (PEM) for X509 logins"},
    {"DB_TLS_KEY", "", "unset", "the client certificate's key (PEM), with DB_TLS_CERT"},
    {"HTTP_READ_HEADER_TIMEOUT", "10s", "", "time to receive a request's header"},
    {"HTTP_READ_TIMEOUT", "15s", "", "time to receive a whole request, header and body"},
    {"HTTP_WRITE_TIMEOUT", "30s", "", "from a request's header until its answer is written"},
    {"HTTP_IDLE_TIMEOUT", "60s", "", "a kept-alive connection's wait for its next request"},
    {"APP_EVENT_LOOPS", "", "cores/2, >= 1", "event-loop threads, 1 to 256"},
    {"HTTP_MAX_CONNECTIONS", "16384", "", "client connections open at once"},
    {"HTTP_MEMORY_BUDGET_MIB", "", "mem/16, 64-256",
     "MiB for unfinished heads and unanswered requests"},
    {"DB_CONNECT_TIMEOUT", "10s", "", "opening one database connection, and the start-up ping"},
    {"DB_MAX_WAITERS", "1000", "", "requests queued for a database connection"},
    {"DB_LITERAL_SQL", "false", "", "true sends the statements as first written"},
    {"DB_SCHEMA_CHECK_INTERVAL", "1m", "",
     "how often the table's column type and indexes are asked"},
    {"DB_MAX_REPLICA_LAG", "", "unset", "replica lag over which /ready turns 503, e.g. 5s"},
    {"SHUTDOWN_TIMEOUT", "10s", "", "after a stop signal, time for requests in progress"},
    {"ADMIN_ADDR", "", "unset", "the admin listener's host:port (/live, /ready, /metrics)"},
    {"LOG_FORMAT", "text", "", "request log format: text lines, or one JSON object per line"},
    {"AUTH_JWT_KEY_FILE", "", "unset",
     "set: reports need bearer tokens checked with this PEM public key or secret"},
    {"AUTH_PARTNER_CLAIM", "partner_company_ids", "",
     "token claim listing the partners a caller may read"},
    {"AUTH_AUDIENCE", "", "unset", "the audience (aud) a token must name"},
    {"AUTH_ISSUER", "", "unset", "the issuer (iss) a token must name"},
};

}  // namespace

// The span borrows the array, which has static storage, so it and the views in its rows stay valid
// for the whole run.
std::span<const SettingInfo> AllSettings() { return kSettings; }

// Works in two passes, because the padding of the first line already depends on the longest entry
// of the last.
std::string SettingsSummary() {
  size_t name_width = 0;
  size_t default_width = 0;
  for (const SettingInfo& s : kSettings) {
    name_width = std::max(name_width, s.name.size());
    // Measures the text that will be printed, note or default, so a long note such as "mem/16,
    // 64-256" counts too. Widths are in bytes, which match columns while the table is ASCII.
    default_width = std::max(default_width, s.ShownDefault().size());
  }
  std::string out;
  for (const SettingInfo& s : kSettings) {
    const std::string_view shown = s.ShownDefault();
    // The width is the maximum over these same rows, so the unsigned subtraction cannot wrap. With
    // a longest name of 24, APP_PORT (8) gets 24 - 8 + 2 = 18 blanks; the longest name still gets
    // 2.
    out.append("  ").append(s.name).append(name_width - s.name.size() + 2, ' ');
    out.append(shown).append(default_width - shown.size() + 2, ' ');
    // The meaning comes last and is not padded, so its length affects no other column.
    out.append(s.meaning).push_back('\n');
  }
  return out;
}

}  // namespace tarvelin::settings
