#pragma once
// Reading of port numbers and "host:port" addresses, for the settings, the
// connection string and the listeners. Pure functions, safe from any thread.
//
// ParsePort reads decimal digits only (no sign, no white space) worth 0 to
// 65535; a caller that refuses port 0 or a leading zero says so itself.
// SplitAtLastColon only cuts an address in two; SplitHostPort adds the
// rules of the connection string's address, with its error texts;
// JoinHostPort writes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/error.h"

namespace tarvelin {

// "8095" gives 8095 and "0" gives 0; "", "+1", " 1", "65536" give nullopt.
std::optional<uint16_t> ParsePort(std::string_view text);

// An address cut at its last ":". Views into the text that was cut.
struct HostPort {
  std::string_view host;   // without the brackets it stood in, if any
  std::string_view port;   // may be empty ("host:")
  bool bracketed = false;  // the host stood in "[...]"
};

// "[::1]:80" gives {"::1", "80", true} and "::1:80" gives {"::1", "80",
// false}; nullopt when there is no ":". Only one pair of brackets around
// the whole host is taken off; nothing else is checked.
std::optional<HostPort> SplitAtLastColon(std::string_view address);

// Splits "host:port" and "[ipv6]:port" into host and port; a host that
// holds ":" must stand in brackets, and no other "[" or "]" may stand
// anywhere. "[::1]:3306" gives {"::1", "3306"}. The port is not read.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The address as logs and errors write it: "host:port", a host holding ":"
// in brackets ("[::1]:8095"), and an empty host, every interface, as ":port".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tarvelin
