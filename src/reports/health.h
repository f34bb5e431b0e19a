#pragma once
// The health route: answers with the server's local time and never touches
// the database.

#include "front/handler.h"

namespace tarvelin {

boost::asio::awaitable<void> Health(Request& req, Response& res);

}  // namespace tarvelin
