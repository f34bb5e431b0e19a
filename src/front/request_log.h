#pragma once
// The request log's line in the json format (LOG_FORMAT=json): one JSON
// object per request, written by the session once the request's turn is
// over and its ending known. A pure writer; the text format's line is
// WithLogging's (front/middleware.h).
//
// {"time":"2024-05-01T13:45:07.123+07:00","method":"GET","path":"/health",
//  "status":200,"duration_ms":0.412,"bytes":57,"client":"127.0.0.1:50312",
//  "request_id":"9f3c27a10b4e55d2-1a"}
//
// A request cut off has "outcome" (write_timeout, shutdown, client_gone,
// exception) instead of "status"; a 5xx or a cut-off has "cause" last.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "front/ending.h"

namespace tarvelin::front {

// How much of a request's method and path a log line shows, escaped as
// log_text.h describes; a cause is capped like a path. With these caps a
// text line stays under PIPE_BUF (4096 bytes), the size a pipe takes in one
// piece, and so does a json line unless its client texts are full of quotes
// and backslashes, which JSON doubles (7 KiB at most). The longest
// registered method name has 17 bytes.
inline constexpr size_t kLoggedMethodBytes = 32;
inline constexpr size_t kLoggedPathBytes = 2048;
inline constexpr size_t kLoggedCauseBytes = 1024;

struct RequestLine {
  std::chrono::system_clock::time_point time;  // when the request's turn ended
  std::string_view method;                     // as received
  std::string_view path;                       // percent-decoded
  Ending ending = Ending::kAnswered;
  unsigned status = 0;                // when answered
  std::chrono::nanoseconds duration;  // from its first byte to the end of its turn
  size_t bytes = 0;                   // of the answer's body, written
  const boost::asio::ip::tcp::endpoint* client = nullptr;  // null: not known
  std::string_view request_id;
  std::string_view cause;  // empty: none to tell
};

// Appends the line's object, without a line feed. Method, path and cause
// are escaped and capped as in the text format's line, then written as
// JSON strings, so the object is valid JSON whatever the client sent.
void AppendRequestLine(std::string& out, const RequestLine& line);

}  // namespace tarvelin::front
