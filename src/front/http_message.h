#pragma once
// The request and answer as the route handlers see them. The HTTP front parses
// the wire form into a Request and serialises the Response; handlers and
// wrappers never touch sockets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin {

class Context;

struct Request {
  std::string_view method;     // as received, case kept
  std::string_view target;     // request target as sent
  std::string_view path;       // percent-decoded path, no query
  std::string_view raw_query;  // text after the first "?", undecoded
  Context* ctx = nullptr;      // fires when the client goes away
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of the same name (names
  // compare without regard to ASCII case).
  void Set(std::string_view name, std::string_view value);
  // The value of a header, or nullptr.
  const std::string* Get(std::string_view name) const;
};

}  // namespace tarvelin
