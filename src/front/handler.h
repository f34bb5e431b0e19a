#pragma once
// A request handler: reads the Request, fills the Response. Wrappers take the
// next handler and return one that works around it.
//
// Failures are answers (a status and a body), never exceptions. A handler
// that throws all the same ends only its own connection, without an answer,
// and the server logs "http: panic serving <peer>" with the exception's
// message; every other connection goes on.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "front/http_message.h"

namespace tarvelin::front {

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace tarvelin::front
