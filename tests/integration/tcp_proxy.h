#pragma once
// A TCP forwarder on loopback for tests that put a faulty network between
// the service and the database: one thread, one poll loop, every accepted
// connection paired with a new one to the target port.

#include <atomic>
#include <mutex>
#include <thread>

namespace tarvelin::testing {

class TcpProxy {
 public:
  // Starts listening on a free loopback port and forwarding to target_port.
  explicit TcpProxy(int target_port);
  // Closes every connection it forwards.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // While on, nothing is accepted, read or written in either direction, and
  // nothing is closed: both ends see a link that has gone silent, as in a
  // network partition. Bytes already sent wait in the kernel's buffers and
  // go through when it is switched off again.
  void Blackhole(bool on);

 private:
  void Run();
  void Wake();

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the loop's poll
  // Held by the loop while it moves bytes, so that once Blackhole(true)
  // returns nothing more gets through.
  std::mutex mu_;
  bool blackhole_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvelin::testing
