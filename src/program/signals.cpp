#include "program/signals.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/log.h"

namespace tarvelin::program {
namespace {

// "SIGHUP" for SIGHUP.
std::string SignalName(int signo) { return std::string("SIG") + ::sigabbrev_np(signo); }

// The first stop signal drains; a second one of any of them during the
// drain ends the process at once.
void StopOnSignal(boost::asio::signal_set& signals, front::HttpServer& server, database::Pool* pool,
                  reports::SchemaWatch* watch, std::chrono::steady_clock::duration grace) {
  using log::Line;
  signals.async_wait([&signals, &server, pool, watch, grace](boost::system::error_code ec,
                                                             int signo) {
    if (ec) return;
    Line("tarvelin stopping on " + SignalName(signo) + ": finishing requests in progress");
    // A request cancelled at the bound leaves a KILL on its way to the
    // database; stopping before it lands would leave the statement running.
    watch->Stop();
    server.Shutdown(grace, [pool, watch] { return pool->kills_in_flight() == 0 && watch->idle(); });
    signals.async_wait([](boost::system::error_code ec2, int) {
      if (ec2) return;
      Line("tarvelin stopped at once on a second signal");
      // "At once": standard error gets a moment, not a wait for its reader.
      log::Flush(std::chrono::milliseconds(100));
      std::_Exit(1);
    });
  });
}

// Settings are read at start-up only, and the log goes to standard error:
// there is nothing to reload and no file to reopen, so each of these
// signals gets one line saying so.
std::string NoteOn(int signo) {
  const std::string line = "tarvelin ignores " + SignalName(signo);
  if (signo == SIGHUP) return line + ": settings are read at start-up only, a restart applies them";
  if (signo == SIGUSR1) return line + ": the log goes to standard error, no file to reopen";
  return line + ": it has no meaning for tarvelin";
}

void NoteSignals(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](boost::system::error_code ec, int signo) {
    if (ec) return;
    log::Line(NoteOn(signo));
    NoteSignals(signals);
  });
}

}  // namespace

ServingSignals::ServingSignals(boost::asio::io_context& ioc, front::HttpServer& server,
                               database::Pool* pool, reports::SchemaWatch* watch,
                               std::chrono::steady_clock::duration grace)
    : stops_(ioc, SIGTERM, SIGINT, SIGQUIT), notes_(ioc) {
  StopOnSignal(stops_, server, pool, watch, grace);
  for (int signo : kNotedSignals) notes_.add(signo);
  NoteSignals(notes_);
}

}  // namespace tarvelin::program
