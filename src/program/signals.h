#pragma once
// The signals of a serving process. The stop signals (SIGTERM, SIGINT,
// SIGQUIT) drain the public port, and a second one during the drain ends the
// process at once; the noted signals leave it running, with a line each
// saying why. Serve owns one ServingSignals, made on the first loop once the
// server and the admin port are up, until serving has ended; PrepareProcess
// ignores the noted signals until then.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>

#include "database/pool.h"
#include "front/http_server.h"
#include "reports/schema_watch.h"

namespace tarvelin::program {

// The signals that leave the service running, with a line each.
inline constexpr int kNotedSignals[] = {SIGHUP, SIGUSR1, SIGUSR2};

class ServingSignals {
 public:
  // Waits on `ioc` from now on. A stop signal stops `watch`, then drains
  // `server` for up to `grace`, until the pool has no KILL in flight and the
  // watch is idle. All four must outlive this object.
  ServingSignals(boost::asio::io_context& ioc, front::HttpServer& server, database::Pool* pool,
                 reports::SchemaWatch* watch, std::chrono::steady_clock::duration grace);
  ServingSignals(const ServingSignals&) = delete;
  ServingSignals& operator=(const ServingSignals&) = delete;

 private:
  boost::asio::signal_set stops_;
  boost::asio::signal_set notes_;
};

}  // namespace tarvelin::program
