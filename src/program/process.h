#pragma once
// What the serving process asks of the system before anything else, and the
// connection cap that the descriptor limit it got leaves room for. Called by
// Serve only (program/serve.cpp), PrepareProcess first of all; --check
// listens on nothing and needs neither.

#include <cstddef>

namespace tarvelin::program {

// Leaves SIGPIPE and the noted signals (kNotedSignals) without effect until
// serving notes them, raises the descriptor limit as far as the system allows
// and has large buffers come from and go back to the system at once.
void PrepareProcess();

// `wanted`, or fewer connections when the descriptor limit would not leave
// the pool, the admin port, the log and the listeners descriptors of their
// own. Read after PrepareProcess, which raises that limit.
size_t ConnectionCap(size_t wanted);

}  // namespace tarvelin::program
