// Two uses of one input. First the whole input is read as a connection
// string: ParseDsn may refuse it but must not crash, and what it accepts has
// an address, and names no network but tcp, no parseTime but a bool and no
// loc but a known time zone (checked on the text, as ParseDsn keeps none of
// them). Then the input drives settings that keep to the limits below, and
// the string that Config::MySqlDsn builds from them must read back to the
// same fields.
//
// Limits on the settings (MySqlDsn copies them without escaping, so these
// are what keeps the reading unambiguous):
//   DB_USER       no ":" (the first ":" ends the user)
//   DB_PASS       anything
//   DB_HOST       no "@"; either no ":" "[" "]", or "[" text without "[" "]" "]"
//   DB_PORT       no ":" "@" "[" "]"
//   DB_NAME       no "/" "?" "%" (it is percent-decoded)
//   DB_CHARSET    no "/" "&" "%" "+"
//   DB_PARSE_TIME 1, 0, true, false, TRUE, FALSE, True or False
//   DB_LOC        a zone name, percent-encoded at least where it holds "/" or "+"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "settings/config.h"
#include "database/dsn.h"
#include "database/timezone.h"
#include "reference.h"
#include "shared/host_port.h"

namespace tarvelin::fuzz {
namespace {

constexpr std::string_view kZones[] = {
    "UTC",          "Local",          "Asia/Bangkok",  "Europe/London",
    "Etc/GMT+7",    "Etc/GMT-14",     "EST5EDT",       "America/Port-au-Prince",
    "America/Argentina/Buenos_Aires", "America/North_Dakota/New_Salem",
};

constexpr std::string_view kBools[] = {"1", "0", "true", "false", "TRUE", "FALSE", "True", "False"};

// A setting text from the input without the bytes it may not hold (and
// without NUL, which no environment value holds); fallback when that leaves
// nothing, as for an unset setting.
std::string Setting(FuzzedDataProvider& in, std::string_view forbidden,
                    std::string_view fallback) {
  std::string s = in.ConsumeRandomLengthString(48);
  std::erase_if(s, [&](char c) { return c == '\0' || forbidden.find(c) != std::string_view::npos; });
  return s.empty() ? std::string(fallback) : s;
}

// zone with "/" and "+" always escaped and any other byte escaped as the
// input chooses, in either case of hex digits.
std::string EncodeZone(FuzzedDataProvider& in, std::string_view zone) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : zone) {
    if (ch != '/' && ch != '+' && !in.ConsumeBool()) {
      out.push_back(ch);
      continue;
    }
    const char* hex = in.ConsumeBool() ? kUpper : kLower;
    const auto c = static_cast<unsigned char>(ch);
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

// The parts of an accepted dsn that ParseDsn checks and drops, read again
// from the text: the network between the last "@" and the "(" of the part
// before the last "/", and the options after the first "?" past that "/".
void CheckDroppedParts(std::string_view dsn) {
  constexpr auto npos = std::string_view::npos;
  const size_t slash = dsn.rfind('/');
  if (slash == npos) return;  // only the empty text, which names nothing
  const std::string_view head = dsn.substr(0, slash);
  const size_t at = head.rfind('@');
  std::string_view net = head.substr(at == npos ? 0 : at + 1);
  net = net.substr(0, net.find('('));
  FUZZ_CHECK(net.empty() || net == "tcp",
             "ParseDSN(" + Show(dsn) + ") accepted network " + Show(net));
  const std::string_view tail = dsn.substr(slash + 1);
  const size_t question = tail.find('?');
  if (question == npos) return;
  for (std::string_view option : Split(tail.substr(question + 1), '&')) {
    const size_t eq = option.find('=');
    if (eq == npos) continue;
    const std::string_view key = option.substr(0, eq);
    const std::string_view value = option.substr(eq + 1);
    if (key == "parseTime") {
      FUZZ_CHECK(std::find(std::begin(kBools), std::end(kBools), value) != std::end(kBools),
                 "ParseDSN(" + Show(dsn) + ") accepted parseTime " + Show(value));
    } else if (key == "loc") {
      const std::optional<std::string> zone = PercentDecode(value, Plus::kBlank);
      FUZZ_CHECK(zone && (zone->empty() || database::ZoneExists(*zone)),
                 "ParseDSN(" + Show(dsn) + ") accepted loc " + Show(value));
    }
  }
}

void CheckAnyText(std::string_view dsn) {
  const Result<database::ConnectParams> r = database::ParseDsn(dsn);
  if (!r) return;
  const database::ConnectParams& p = r.value();
  CheckDroppedParts(dsn);
  FUZZ_CHECK(!p.address.empty(), "ParseDSN(" + Show(dsn) + ") gave no address");
  // An address that came without a port and still does not split (say
  // "[::1]x") is handed on for the connect to refuse; one that splits must
  // be "host:port", or "[host]:port" when the host holds ":".
  const auto split = SplitHostPort(p.address);
  if (split.ok()) {
    const auto& [host, port] = split.value();
    const bool plain = host.find(':') == std::string::npos && p.address == host + ":" + port;
    FUZZ_CHECK(plain || p.address == "[" + host + "]:" + port,
               "address " + Show(p.address) + " split into " + Show(host) + " and " + Show(port));
  }
}

void CheckRoundTrip(FuzzedDataProvider& in) {
  settings::Config cfg;
  cfg.db_user = Setting(in, ":", "u");
  cfg.db_pass = Setting(in, "", "");
  const bool bracketed = in.ConsumeBool();
  cfg.db_host = bracketed ? "[" + Setting(in, "@[]", "::1") + "]" : Setting(in, "@:[]", "127.0.0.1");
  cfg.db_port = Setting(in, ":@[]", "3306");
  cfg.db_name = Setting(in, "/?%", "db");
  cfg.db_charset = Setting(in, "/&%+", "utf8mb4");
  cfg.db_parse_time = in.PickValueInArray(kBools);
  cfg.db_loc = EncodeZone(in, in.PickValueInArray(kZones));

  const std::string dsn = cfg.MySqlDsn();
  const Result<database::ConnectParams> r = database::ParseDsn(dsn);
  FUZZ_CHECK(r.ok(), "ParseDSN(" + Show(dsn) + ") failed: " + r.error().text());
  const database::ConnectParams& p = r.value();
  const std::string_view context = dsn;
  FUZZ_CHECK(p.user == cfg.db_user, "user " + Show(p.user) + " from " + Show(context));
  FUZZ_CHECK(p.password == cfg.db_pass, "password " + Show(p.password) + " from " + Show(context));
  FUZZ_CHECK(p.address == cfg.db_host + ":" + cfg.db_port,
             "address " + Show(p.address) + " from " + Show(context));
  FUZZ_CHECK(p.database == cfg.db_name, "database " + Show(p.database) + " from " + Show(context));
  const std::vector<std::string_view> charsets = Split(cfg.db_charset, ',');
  FUZZ_CHECK(std::equal(p.charsets.begin(), p.charsets.end(), charsets.begin(), charsets.end()),
             "charsets from " + Show(context));
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Without the zone files every round trip would fail for the wrong reason.
  for (std::string_view zone : tarvelin::fuzz::kZones) {
    if (!tarvelin::database::ZoneExists(zone)) {
      std::fprintf(stderr, "zone %.*s missing: is tzdata installed?\n",
                   static_cast<int>(zone.size()), zone.data());
      std::exit(1);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  CheckAnyText(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  CheckRoundTrip(in);
  return 0;
}
