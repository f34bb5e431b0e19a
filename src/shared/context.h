#pragma once
// The cancellation context of one request. The HTTP front cancels it when the
// client goes away, or when the request's answer could no longer be written
// in time; every database wait of that request is bound to it, so the wait
// ends at once with the context's error text.
//
// A Context belongs to one connection's strand: Cancel and the waits bound to
// it run on that strand only. Waits borrow its slot through a SlotLease.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "shared/error.h"

namespace tarvelin {

class Context {
 public:
  // Told when the request first waits on the world outside the process (the
  // database): the HTTP front looks after the client only from then on, so
  // a request that never waits costs no watching.
  class Watcher {
   public:
    virtual void StartWatching() = 0;

   protected:
    ~Watcher() = default;
  };

  enum class Reason {
    kClientGone,  // the client closed its connection
    kDeadline,    // the answer can no longer be written in time
  };

  explicit Context(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool canceled() const { return canceled_; }
  Reason reason() const { return reason_; }

  // The watcher to tell, for every request of this context; may be null.
  void set_watcher(Watcher* watcher) { watcher_ = watcher; }

  // The text of the failure that a cancelled wait reports.
  const char* ErrorText() const {
    return reason_ == Reason::kDeadline ? kDeadlineText : kCanceledText;
  }

  // The failure that a cancelled wait reports: the reason's kind and text.
  Error CanceledError() const {
    return reason_ == Reason::kDeadline ? Error(kDeadlineText, Error::Kind::kDeadline)
                                        : Error(kCanceledText, Error::Kind::kCanceled);
  }

  // The strand every step of the request runs on.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Cancels the wait in progress and every later one. The first reason
  // given is the one reported.
  void Cancel(Reason reason = Reason::kClientGone) {
    if (canceled_) return;
    canceled_ = true;
    reason_ = reason;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

  // Reuses the context for the next request on the same connection.
  void Reset() {
    canceled_ = false;
    watched_ = false;
    reason_ = Reason::kClientGone;
    signal_.slot().clear();
  }

  static constexpr const char* kCanceledText = "context canceled";
  static constexpr const char* kDeadlineText = "context deadline exceeded";

  // What a cancelled wait reports when no request is bound to it.
  static Error CanceledError(const Context* ctx) {
    return ctx != nullptr ? ctx->CanceledError() : Error(kCanceledText, Error::Kind::kCanceled);
  }

 private:
  friend class SlotLease;

  // Called as each bound wait begins; only the first one of a request tells
  // the watcher.
  void WillWait() {
    if (watched_ || watcher_ == nullptr) return;
    watched_ = true;
    watcher_->StartWatching();
  }

  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  Reason reason_ = Reason::kClientGone;
  bool canceled_ = false;
  Watcher* watcher_ = nullptr;
  bool watched_ = false;
};

// Lends a request's cancellation slot to one asynchronous wait and takes it
// back when the lease ends. A slot left holding the handler of a finished
// wait would reach into that wait's freed state on the next Cancel, so every
// bound wait holds a lease for exactly its own duration. A null context
// lends an unconnected slot: nothing can cancel the wait.
class SlotLease {
 public:
  explicit SlotLease(Context* ctx)
      : slot_(ctx != nullptr ? ctx->signal_.slot() : boost::asio::cancellation_slot()) {
    if (ctx != nullptr) ctx->WillWait();
  }
  ~SlotLease() {
    if (slot_.is_connected()) slot_.clear();
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  boost::asio::cancellation_slot slot() const { return slot_; }

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace tarvelin
