#pragma once
// Listening sockets and their accept loops, for the public port's listener
// (front/http_server.h) and the admin port alike: a loop runs on the event
// loop that owns its acceptor and starts each connection as a Session there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "front/connection_count.h"
#include "front/session.h"
#include "shared/error.h"

namespace tarvelin::front {

// Connections let in beyond a listener's cap while as many idle ones,
// closed to make room for them, are on their way out.
inline constexpr size_t kEvictionsInFlight = 8;

// Opens, binds and listens; `where` prefixes the error. On the unspecified
// IPv6 address one socket takes both families, and a system without IPv6
// gets an IPv4 socket instead.
Status Listen(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::endpoint endpoint,
              const std::string& where);

// One event loop that serves a listener's connections, as the accept loops
// see it: where its sessions run, and the sessions themselves.
struct ServingLoop {
  boost::asio::any_io_executor executor;
  LoopSessions* sessions;
};

// Accepts until the acceptor is closed, on the event loop `loops[own]`.
// Each connection is served on the first loop of `loops` with fewer than
// eight open, else on the one with the fewest, this one on a tie.
// Connections that come together, as a client's pool opens them, are used
// together: eight to a loop, one wake-up of it serves several of their
// requests, where one loop each would be woken for one request each. Past
// that they are spread evenly, not left on the loop that woke first for
// them while the others idle.
//
// At `cap` open connections in `count`, the accepting loop's longest-idle
// kept-alive connection is closed to make room, as nginx does, so that
// idle clients cannot keep new ones out; with none idle, or with
// kEvictionsInFlight closing already, a new connection is refused with
// 503. A connection in the middle of a request is never the one closed.
// Each session gives its place in `count` back at its end.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        const Listener& listener,
                                        std::span<const ServingLoop> loops, size_t own,
                                        ConnectionCount& count, size_t cap);

// The same for a listener served on the acceptor's loop alone.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        const Listener& listener, LoopSessions& sessions,
                                        ConnectionCount& count, size_t cap);

// Opens a socket listening on `host:port` (a bracketed IPv6 host too) on
// `loop`, for a listener beside the server's own, such as the admin port.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> ListenAt(boost::asio::io_context& loop,
                                                                 const std::string& address);

// A system message as the server's errors word it: first letter lower-case.
std::string LowerFirst(std::string s);

}  // namespace tarvelin::front
