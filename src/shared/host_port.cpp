/*
 * Cuts, checks and joins "host:port" text without keeping any state. SplitHostPort has
 * SplitAtLastColon make the cut, then refuses what the cut alone lets through; the order of its
 * checks decides which error a malformed address gets.
 */
#include "shared/host_port.h"

#include <charconv>

namespace tarvelin {

namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

bool Holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

Error AddressError(std::string_view address, std::string_view why) {
  // An empty address has nothing to quote, so the reason stands alone.
  if (address.empty()) return Error(std::string(why));
  std::string text("address ");
  text.append(address).append(": ").append(why);
  return Error(std::move(text));
}

// Why an address that opens with "[" does not close it just before its
// last ":".
Error BracketError(std::string_view address) {
  const size_t close = address.find(']');
  if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
  // "[::1]" and "[::1]80:" end up here; "[::1]:80:90" has its ":" after the bracket and falls
  // through to too many colons.
  if (close + 1 == address.size() || address[close + 1] != ':') {
    return AddressError(address, kMissingPort);
  }
  return AddressError(address, kTooManyColons);
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing text such as "80x"; the range check must precede the cast,
  // which would turn 65536 into 0.
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<HostPort> SplitAtLastColon(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  // The size test keeps front() and back() off an empty host, as in ":80".
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
    hp.bracketed = true;
  }
  return hp;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::optional<HostPort> hp = SplitAtLastColon(address);
  // Past this line the address holds a ":", so front() below has a character to read.
  if (!hp) return AddressError(address, kMissingPort);
  // An opening "[" must close just before the last ":", with none between.
  if (address.front() == '[' && (!hp->bracketed || Holds(hp->host, ']'))) {
    return BracketError(address);
  }
  if (!hp->bracketed && Holds(hp->host, ':')) return AddressError(address, kTooManyColons);
  if (Holds(hp->host, '[') || Holds(hp->port, '[')) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (Holds(hp->host, ']') || Holds(hp->port, ']')) {
    return AddressError(address, "unexpected ']' in address");
  }
  return std::make_pair(std::string(hp->host), std::string(hp->port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Pass the host without brackets: "[::1]" would come out as "[[::1]]".
  const bool bracket = Holds(host, ':');
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.append(":").append(port);
  return out;
}

}  // namespace tarvelin
