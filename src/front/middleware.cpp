#include "front/middleware.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "front/duration.h"
#include "shared/log.h"
#include "shared/log_text.h"

namespace tarvelin::front {

namespace asio = boost::asio;

namespace {

// How much of a request's method and path a log line shows, escaped. The
// path cap is far above any path this service routes and about the length
// browsers and proxies allow a URL; with it, a whole line stays under
// PIPE_BUF (4096 bytes), the size a pipe takes in one piece. The longest
// registered method name has 17 bytes.
constexpr size_t kLoggedMethodBytes = 32;
constexpr size_t kLoggedPathBytes = 2048;
// The two blanks and the elapsed time (at most 25 bytes).
constexpr size_t kLineSlack = 32;

}  // namespace

Handler WithCors(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    for (const auto& [name, value] : kCorsHeaders) res.Set(name, value);
    // A preflight ends here: neither routed nor logged.
    if (req.method == "OPTIONS") {
      res.status = 204;
      co_return;
    }
    co_await next(req, res);
  };
}

Handler WithLogging(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    // Requests are served now: from here on no thread may wait for the log.
    log::WriteInBackground();
    const auto start = std::chrono::steady_clock::now();
    co_await next(req, res);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Client bytes are escaped and capped: they must not end the line,
    // forge others, reach a terminal raw or flood the log. The line is built
    // in one buffer per thread, used only between here and log::Line.
    thread_local std::string line;
    line.clear();
    line.reserve(std::min(req.method.size(), kLoggedMethodBytes) +
                 std::min(req.path.size(), kLoggedPathBytes) + kLineSlack);
    log::AppendEscaped(line, req.method, kLoggedMethodBytes);
    line.push_back(' ');
    log::AppendEscaped(line, req.path, kLoggedPathBytes);
    line.push_back(' ');
    AppendDuration(line, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    log::Line(line);
  };
}

}  // namespace tarvelin::front
