#pragma once
// The health route: answers with the server's local time and never touches
// the database.

#include "front/handler.h"

namespace tarvelin::reports {

boost::asio::awaitable<void> Health(front::Request& req, front::Response& res);

}  // namespace tarvelin::reports
