#include "server/health.h"

#include <ctime>
#include <string>

#include "response/json.h"
#include "server/log.h"

namespace tarvelin {

boost::asio::awaitable<void> Health(Request&, Response& res) {
  std::string now;
  log::AppendLocalTime(now, std::time(nullptr), '-');
  response::Success(res, "ok", {{"time", std::string_view(now)}});
  co_return;
}

}  // namespace tarvelin
