#pragma once
// A request handler: reads the Request, fills the Response. Wrappers take the
// next handler and return one that works around it.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "front/http_message.h"

namespace tarvelin::front {

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace tarvelin::front
