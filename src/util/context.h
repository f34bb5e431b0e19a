#pragma once
// The cancellation context of one request. The HTTP front cancels it when the
// client goes away; every database wait of that request is bound to it, so
// the wait ends at once with "context canceled".
//
// A Context belongs to one connection's strand: Cancel and the waits bound to
// it run on that strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace tarvelin {

class Context {
 public:
  explicit Context(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool canceled() const { return canceled_; }

  // The strand every step of the request runs on.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Slot for the one asynchronous wait in progress; a later wait replaces it.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  void Cancel() {
    if (canceled_) return;
    canceled_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

  // Reuses the context for the next request on the same connection.
  void Reset() {
    canceled_ = false;
    signal_.slot().clear();
  }

  static constexpr const char* kCanceledText = "context canceled";

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  bool canceled_ = false;
};

}  // namespace tarvelin
