#pragma once
// The admin listener: one listening socket served on the event loop it was
// opened on (the first), beside the public port. Its requests are not
// counted, its connections are capped at kConnections, and it keeps
// answering while the public port drains (a readiness probe must see that),
// until Close. Owned by Serve (program/serve.cpp), which closes it once
// serving has ended.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "front/connection_count.h"
#include "front/handler.h"
#include "front/session.h"

namespace tarvelin::admin {

class AdminPort {
 public:
  // Admin connections open at once; more are refused with 503. Few: probes
  // and scrapes need one or two each, and they come out of the descriptors
  // kept back from the public port's cap.
  static constexpr size_t kConnections = 16;

  // Serves `handler` on `acceptor`, which listens already, with the public
  // port's `limits`. Accepting starts once the acceptor's loop runs.
  AdminPort(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, front::Handler handler,
            front::HttpLimits limits);
  ~AdminPort();
  AdminPort(const AdminPort&) = delete;
  AdminPort& operator=(const AdminPort&) = delete;

  // Stops listening and ends every admin connection; on the loop's thread,
  // or once the loop has stopped.
  void Close();

 private:
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  front::Listener listener_;
  front::LoopSessions sessions_;
  front::ConnectionCount connections_;
};

}  // namespace tarvelin::admin
