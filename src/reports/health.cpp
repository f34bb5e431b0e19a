#include "reports/health.h"

#include <ctime>

#include "reports/envelope.h"
#include "shared/log.h"

namespace tarvelin {

boost::asio::awaitable<void> Health(Request&, Response& res) {
  response::Success(res, "ok", {{"time", log::LocalTime(std::time(nullptr), '-')}});
  co_return;
}

}  // namespace tarvelin
