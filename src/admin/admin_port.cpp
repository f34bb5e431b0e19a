#include "admin/admin_port.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "front/accept_loop.h"

namespace tarvelin::admin {

namespace asio = boost::asio;

AdminPort::AdminPort(std::unique_ptr<asio::ip::tcp::acceptor> acceptor, front::Handler handler,
                     front::HttpLimits limits)
    : acceptor_(std::move(acceptor)) {
  listener_.handler = std::move(handler);
  listener_.limits = limits;
  asio::co_spawn(acceptor_->get_executor(),
                 front::AcceptLoop(*acceptor_, listener_, sessions_, connections_, kConnections),
                 asio::detached);
}

AdminPort::~AdminPort() {
  // Sessions still linked belong to coroutines the loop may destroy later;
  // they must not reach back into these lists then.
  sessions_.clear();
}

void AdminPort::Close() {
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  for (front::Session& s : sessions_.all) s.Abort();
}

}  // namespace tarvelin::admin
