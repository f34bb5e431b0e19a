/*
 * Answers status 200 with the local time, read afresh for each request, and awaits nothing.
 */
#include "reports/health.h"

#include <ctime>

#include "reports/envelope.h"
#include "shared/log.h"

namespace tarvelin::reports {

boost::asio::awaitable<void> Health(front::Request&, front::Response& res) {
  Success(res, "ok", {{"time", log::LocalTime(std::time(nullptr), '-')}});
  co_return;
}

}  // namespace tarvelin::reports
