#include "database/dsn.h"

#include <algorithm>

#include "database/timezone.h"
#include "shared/hex.h"
#include "shared/host_port.h"
#include "shared/utf8.h"

namespace tarvelin::database {

namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:3306";
constexpr std::string_view kDefaultPort = "3306";

// Non-ASCII characters that are not printable: controls, format characters,
// separators other than the blank, private use and the noncharacters.
// Unassigned code points are not listed and print as themselves.
bool Printable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const Range& range : kHidden) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string* out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHexLower[(v >> shift) & 0xF]);
  }
}

// The one-letter escape of a control character, or null for none.
const char* ShortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Double-quoted text in the quoting style of the messages that name a faulty
// text: printable characters as they are, escapes for the rest, \x for
// bytes that are not valid UTF-8.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const size_t width = DecodeRune(s, &r);
    if (width == 0) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.append(bytes);
      continue;
    }
    if (Printable(r)) {
      out.append(bytes);
      continue;
    }
    if (const char* e = ShortEscape(r)) {
      out.append(e);
    } else if (r < 0x20 || r == 0x7F) {
      out.append("\\x");
      AppendHex(&out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      AppendHex(&out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(&out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

// Percent-decoding; the error names the first faulty escape: the "%" and at
// most the two bytes after it.
Result<std::string> Unescape(std::string_view s, Plus plus) {
  std::string out;
  if (const std::optional<size_t> bad = PercentDecode(s, plus, out)) {
    return Error("invalid URL escape " + Quote(s.substr(*bad, 3)));
  }
  return out;
}

// The forms accepted for an on/off option; anything else is no bool.
bool IsBool(std::string_view v) {
  return v == "1" || v == "true" || v == "TRUE" || v == "True" || v == "0" || v == "false" ||
         v == "FALSE" || v == "False";
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// Options the service does not send are skipped unread; parseTime and loc
// are only checked.
Status ParseOptions(std::string_view options, ConnectParams* p) {
  for (;;) {
    const size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    const size_t eq = option.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = option.substr(0, eq);
      const std::string_view value = option.substr(eq + 1);
      if (key == "charset") {
        Result<std::string> names = Unescape(value, Plus::kBlank);
        if (!names) return names.error();
        p->charsets = SplitCommas(names.value());
      } else if (key == "parseTime") {
        if (!IsBool(value)) return Error("invalid bool value: " + std::string(value));
      } else if (key == "loc") {
        Result<std::string> zone = Unescape(value, Plus::kBlank);
        if (!zone) return zone.error();
        if (zone.value().empty()) zone.value() = "UTC";
        if (!ZoneExists(zone.value())) {
          return Error("unknown time zone " + zone.value());
        }
      }
    }
    if (amp == std::string_view::npos) return Status();
    options.remove_prefix(amp + 1);
  }
}

// An address that does not split into host and port gets the default port;
// a host holding ":" is then bracketed.
std::string EnsurePort(std::string_view address) {
  if (SplitHostPort(address)) return std::string(address);
  return JoinHostPort(address, kDefaultPort);
}

}  // namespace

Result<ConnectParams> ParseDsn(std::string_view dsn) {
  ConnectParams p;
  std::string_view net;
  // The password or the address may hold a "/", so the database part starts
  // at the last one.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) {
      return Error("invalid DSN: missing the slash separating the database name");
    }
  } else {
    if (slash > 0) {
      const std::string_view head = dsn.substr(0, slash);
      const size_t at = head.rfind('@');
      size_t net_begin = 0;
      if (at != std::string_view::npos) {
        const std::string_view credentials = head.substr(0, at);
        const size_t colon = credentials.find(':');
        p.user = credentials.substr(0, colon);
        if (colon != std::string_view::npos) p.password = credentials.substr(colon + 1);
        net_begin = at + 1;
      }
      const size_t paren = head.find('(', net_begin);
      if (paren != std::string_view::npos) {
        if (head.back() != ')') {
          if (head.find(')', paren + 1) != std::string_view::npos) {
            return Error("invalid DSN: did you forget to escape a param value?");
          }
          return Error("invalid DSN: network address not terminated (missing closing brace)");
        }
        p.address = head.substr(paren + 1, head.size() - paren - 2);
      }
      net = head.substr(net_begin, std::min(paren, head.size()) - net_begin);
    }
    // Options are read before the database name, so their faults come first.
    const std::string_view tail = dsn.substr(slash + 1);
    const size_t question = tail.find('?');
    if (question != std::string_view::npos) {
      Status s = ParseOptions(tail.substr(question + 1), &p);
      if (!s) return s.error();
    }
    const std::string_view name = tail.substr(0, question);
    Result<std::string> database = Unescape(name, Plus::kKeep);
    if (!database) {
      return database.error().Wrap("invalid dbname " + Quote(name) + ": ");
    }
    p.database = std::move(database.value());
  }

  // No network named means tcp, the only one served.
  if (!net.empty() && net != "tcp") return Error("unknown network " + std::string(net));
  p.address = p.address.empty() ? std::string(kDefaultAddress) : EnsurePort(p.address);
  return p;
}

}  // namespace tarvelin::database
