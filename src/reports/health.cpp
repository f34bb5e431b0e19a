#include "reports/health.h"

#include <ctime>
#include <string>

#include "reports/envelope.h"
#include "shared/log.h"

namespace tarvelin {

boost::asio::awaitable<void> Health(Request&, Response& res) {
  std::string now;
  log::AppendLocalTime(now, std::time(nullptr), '-');
  response::Success(res, "ok", {{"time", std::string_view(now)}});
  co_return;
}

}  // namespace tarvelin
