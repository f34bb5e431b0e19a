#pragma once
// Start-up and serving, once, in order: settings, loops, database pool,
// schema watch, report objects, route table, wrappers, HTTP server, admin
// port, signals; then serving until a stop signal has drained the server. A
// failure in any step ends the process with one log line and exit status 1.
// Called by main when the command line asks for nothing else.

#include "shared/build_info.h"

namespace tarvelin::program {

// `build` is shown on the admin port's start-up line and its metrics page.
// Returns the exit status once the server has drained: 0.
int Serve(const BuildInfo& build);

}  // namespace tarvelin::program
