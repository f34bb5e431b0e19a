// The input is a request line without its version, "METHOD TARGET"; the
// path is the target up to its first "?", percent-decoded as the HTTP front
// does (kept as it is when that fails). The router, holding the service's
// routes, must redirect exactly the paths that change under cleaning, to a
// Location that decodes to the clean path and keeps the query; it must call
// the handler of a clean path in its table, once, and answer 404 otherwise.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "front/path.h"
#include "front/router.h"

namespace tarvelin::fuzz {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRoutes[] = {
    "/health",
    "/api/reports/cases/list",
    "/api/reports/cases/summary",
};
constexpr size_t kRouteCount = std::size(kRoutes);

struct Table {
  front::Router router;
  int calls[kRouteCount] = {};

  Table() {
    for (size_t i = 0; i < kRouteCount; ++i) {
      router.Handle(std::string(kRoutes[i]), [this, i](front::Request&, front::Response& res) -> asio::awaitable<void> {
        ++calls[i];
        res.status = 299;
        co_return;
      });
    }
  }
};

Table* table = nullptr;

int Route(std::string_view path) {
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (kRoutes[i] == path) return static_cast<int>(i);
  }
  return -1;
}

void CheckServe(std::string_view line) {
  const size_t blank = line.find(' ');
  front::Request req;
  req.method = line.substr(0, blank);
  req.target = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  const size_t question = req.target.find('?');
  const std::string_view raw_path = req.target.substr(0, question);
  req.raw_query = question == std::string_view::npos ? "" : req.target.substr(question + 1);
  std::string path;
  if (!front::UnescapePath(raw_path, path)) path = raw_path;
  req.path = path;

  for (int& calls : table->calls) calls = 0;
  front::Response res;
  asio::io_context io;
  const front::Handler handler = table->router.AsHandler();
  asio::co_spawn(io, handler(req, res), asio::detached);
  io.run();

  int total_calls = 0;
  for (int calls : table->calls) total_calls += calls;
  const std::string context = "for " + Show(line);
  if (req.target == "*") {
    FUZZ_CHECK(total_calls == 0, "a handler ran " + context);
    return;
  }
  const std::string clean = front::CleanPath(req.path);
  if (clean != req.path) {
    FUZZ_CHECK(res.status == 301 && total_calls == 0, "no redirect " + context);
    const std::string* location = res.Get("Location");
    FUZZ_CHECK(location != nullptr, "redirect without Location " + context);
    const std::string_view loc = *location;
    const size_t loc_question = loc.find('?');
    std::string decoded;
    FUZZ_CHECK(front::UnescapePath(loc.substr(0, loc_question), decoded) && decoded == clean,
               "Location " + Show(loc) + " is not " + Show(clean) + " " + context);
    const std::string_view query =
        loc_question == std::string_view::npos ? "" : loc.substr(loc_question + 1);
    FUZZ_CHECK(query == req.raw_query && (loc_question == std::string_view::npos) == query.empty(),
               "Location " + Show(loc) + " lost the query " + context);
    return;
  }
  const int route = Route(req.path);
  if (route < 0) {
    FUZZ_CHECK(res.status == 404 && total_calls == 0, "no 404 " + context);
    return;
  }
  FUZZ_CHECK(res.status == 299 && total_calls == 1 && table->calls[route] == 1,
             "handler not called once " + context);
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lives as long as the process: the router keeps its handlers.
  tarvelin::fuzz::table = new tarvelin::fuzz::Table;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvelin::fuzz::CheckServe(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
