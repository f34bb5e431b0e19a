#include "server/middleware.h"

#include <chrono>
#include <string>

#include "server/duration.h"
#include "server/log.h"

namespace tarvelin {

namespace asio = boost::asio;

Handler withCORS(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    res.Set("Access-Control-Allow-Origin", "*");
    res.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    res.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // A preflight ends here: neither routed nor logged.
    if (req.method == "OPTIONS") {
      res.status = 204;
      co_return;
    }
    co_await next(req, res);
  };
}

Handler withLogging(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await next(req, res);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(req.method.size() + req.path.size() + 24);
    line.append(req.method).append(" ").append(req.path).append(" ");
    AppendDuration(line, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    log::Line(line);
  };
}

}  // namespace tarvelin
