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
}  // namespace tarvelin

namespace tarvelin::front {

// One request as a handler sees it. The views point into the session's
// read buffer and its own copies, and live until the handler's coroutine
// ends: a handler that keeps any of them past that copies it first. `ctx`
// is set whenever the session serves the request, never null for a
// handler.
struct Request {
  std::string_view method;      // as received, case kept
  std::string_view target;      // request target as sent
  std::string_view path;        // percent-decoded path, no query
  std::string_view raw_query;   // text after the first "?", undecoded
  std::string_view request_id;  // the caller's X-Request-Id when sane, else empty
  Context* ctx = nullptr;       // fires when the client goes away
  // The first Authorization field's value as sent, and how many came.
  std::string_view authorization;
  unsigned authorization_fields = 0;
};

// The header fields of an answer, in order. Clearing keeps the strings'
// storage, so a connection answering request after request soon stops
// allocating for its headers.
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;

  size_t size() const { return size_; }
  Field* begin() { return fields_.data(); }
  Field* end() { return fields_.data() + size_; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

  void clear() { size_ = 0; }
  // Clears, and gives back the storage that an unusual answer left behind
  // (a long field, many fields), keeping what ordinary answers reuse.
  void Release();
  // Appends a field, whether or not one of the same name is there.
  void emplace_back(std::string_view name, std::string_view value);
  // Removes the fields from `first` to the end.
  void truncate(Field* first) { size_ = static_cast<size_t>(first - begin()); }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  size_t size_ = 0;
};

// What the request log in json format says of an answer besides its
// status. WithLogging sets it on each request it logs; a handler that
// answers a 5xx and knows why sets the cause. The session clears it for
// each request and writes the line at the end of the request's turn.
struct LogNote {
  bool wanted = false;     // the session writes a json line for this request
  std::string request_id;  // as the X-Request-Id answer header shows it
  std::string cause;       // why a 5xx failed, as its body words it; empty on success
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  LogNote log;

  // Sets a header, replacing any earlier value of the same name (names
  // compare without regard to ASCII case).
  void Set(std::string_view name, std::string_view value);
  // The value of a header, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Empties the answer between requests, giving back storage beyond what
  // ordinary answers reuse, so that an idle connection holds little
  // whatever it last answered.
  void Release();
};

}  // namespace tarvelin::front
