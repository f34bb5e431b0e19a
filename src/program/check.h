#pragma once
// --check: start-up's settings and first ping, then a read of service_cases,
// and nothing that listens. Called by main for --check only.

namespace tarvelin::program {

// Writes what passed to standard output and the failure to standard error;
// returns the exit status, 0 when all is well, else 1.
int Check();

}  // namespace tarvelin::program
