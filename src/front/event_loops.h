#pragma once
// The process's event loops, one per thread; the first also runs start-up
// and the admin listener. Created before everything that does I/O on them
// and destroyed after it: the HTTP server runs them, and a database
// connection lives on one of the loops, so the pool must be gone before the
// loops are.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace tarvelin::front {

class EventLoops {
 public:
  // At least one loop. Each has one thread, so nothing run on it needs a
  // strand.
  explicit EventLoops(unsigned count) {
    do {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    } while (loops_.size() < count);
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  boost::asio::io_context& First() { return *loops_.front(); }
  boost::asio::io_context& operator[](size_t i) { return *loops_[i]; }
  size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

}  // namespace tarvelin::front
