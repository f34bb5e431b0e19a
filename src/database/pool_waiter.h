#pragma once
// The pool's record of one caller queued for a connection. Private to the
// pool's own files; callers of the pool never see it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "database/connection.h"
#include "database/pool.h"

namespace tarvelin::database {

// One caller waiting for a connection, linked in order of arrival. It lives
// in the waiting coroutine's frame; the coroutine sleeps on `wake`, which the
// pool cancels (on the caller's strand) once it has set `delivered`.
struct Pool::Waiter {
  explicit Waiter(boost::asio::any_io_executor strand)
      : strand(strand), loop(EventLoopOf(strand)), wake(strand, Clock::time_point::max()) {}

  boost::asio::any_io_executor strand;
  const void* loop;
  boost::asio::steady_timer wake;
  bool force_new = false;
  int passed_over = 0;  // times a later waiter was served first
  bool queued = true;
  bool delivered = false;
  std::unique_ptr<Connection> conn;  // empty when a slot was handed over
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

}  // namespace tarvelin::database
