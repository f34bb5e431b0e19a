#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {

namespace {

// One forwarded connection: side 0 is the accepted client, side 1 the
// connection to the target. pending[s] holds bytes read from side s that
// side 1 - s has not taken yet; a side is read only when that is empty, so
// a slow reader slows its writer down instead of filling memory.
struct Link {
  std::array<int, 2> fd{-1, -1};
  std::array<std::string, 2> pending;
  bool done = false;

  ~Link() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what side `from` left for the other side; false when that side
// failed.
bool Flush(Link& link, int from) {
  std::string& out = link.pending[from];
  while (!out.empty()) {
    const ssize_t n = ::send(link.fd[1 - from], out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Reads from side `from`; false at end of stream or on an error.
bool Fill(Link& link, int from) {
  char buf[16384];
  const ssize_t n = ::recv(link.fd[from], buf, sizeof buf, 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  link.pending[from].append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "proxy listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpProxy::Wake() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void TcpProxy::Blackhole(bool on) {
  {
    std::lock_guard lock(mu_);
    blackhole_ = on;
  }
  Wake();
}

void TcpProxy::Run() {
  std::list<Link> links;
  std::vector<pollfd> fds;
  while (!stop_) {
    bool silent;
    {
      std::lock_guard lock(mu_);
      silent = blackhole_;
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    if (!silent) {
      fds.push_back({listener_, POLLIN, 0});
      for (Link& l : links) {
        for (int s = 0; s < 2; ++s) {
          short events = 0;
          if (l.pending[s].empty()) events |= POLLIN;
          if (!l.pending[1 - s].empty()) events |= POLLOUT;
          fds.push_back({l.fd[s], events, 0});
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }

    std::lock_guard lock(mu_);
    if (blackhole_ || silent) continue;  // the poll set may be stale: build it anew
    size_t i = 2;
    for (Link& l : links) {
      for (int s = 0; s < 2; ++s, ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Fill(l, s)) l.done = true;
      }
      // Whatever waits goes out as far as the other side takes it.
      for (int s = 0; s < 2 && !l.done; ++s) {
        if (!Flush(l, s)) l.done = true;
      }
      if (l.done) {
        // The last bytes before an end of stream (a client's quit message)
        // are passed on if the other side takes them now.
        for (int s = 0; s < 2; ++s) Flush(l, s);
      }
    }
    links.remove_if([](const Link& l) { return l.done; });

    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) break;
        Link& l = links.emplace_back();
        l.fd[0] = client;
        l.fd[1] = ConnectLoopback(target_port_);
        if (l.fd[1] < 0) {
          links.pop_back();
          continue;
        }
        SetNonBlocking(l.fd[1]);
      }
    }
  }
}

}  // namespace tarvelin::testing
