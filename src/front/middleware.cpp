#include "front/middleware.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "front/duration.h"
#include "front/request_id.h"
#include "front/request_log.h"
#include "shared/log.h"
#include "shared/log_text.h"

namespace tarvelin::front {

namespace asio = boost::asio;

namespace {

// The two blanks and the elapsed time (at most 25 bytes).
constexpr size_t kLineSlack = 32;

// The text format: one line once the handler returns, "METHOD PATH TIME".
Handler WithTextLogging(Handler next) {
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

// The json format: the session writes the line once the request's turn is
// over (front/request_log.h); here the request is marked for it and gets
// its id, which the answer echoes.
Handler WithJsonLogging(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    log::WriteInBackground();
    res.log.wanted = true;
    if (req.request_id.empty()) {
      ProcessRequestIds().Next(res.log.request_id);
    } else {
      res.log.request_id.assign(req.request_id);
    }
    co_await next(req, res);
    res.Set("X-Request-Id", res.log.request_id);
  };
}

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
  if (log::format() == log::Format::kJson) return WithJsonLogging(std::move(next));
  return WithTextLogging(std::move(next));
}

}  // namespace tarvelin::front
