#include "program/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "program/signals.h"

namespace tarvelin::program {
namespace {

// Every client connection costs a descriptor: take all the system allows.
void RaiseDescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void PrepareProcess() {
  // Until serving notes them, these signals do nothing rather than end the
  // process.
  for (int signo : kNotedSignals) std::signal(signo, SIG_IGN);
  // A client that vanishes mid-answer must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Buffers of a quarter MiB or more (a long head, a long keyword's
  // statement) come from and go back to the system at once. By default
  // glibc raises this threshold to the largest block freed so far, after
  // which such buffers stay in the heap when freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

size_t ConnectionCap(size_t wanted) {
  // The pool's 25, the admin port's 16, the connections let in while idle
  // ones close (8), the log, the listeners, and room to spare.
  constexpr rlim_t kReserve = 128;
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = lim.rlim_cur > kReserve ? lim.rlim_cur - kReserve : 1;
  return std::min<size_t>(wanted, static_cast<size_t>(room));
}

}  // namespace tarvelin::program
