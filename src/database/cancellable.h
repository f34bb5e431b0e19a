#pragma once
// The completion token for a wait that a request may cancel: the wait
// borrows the request's slot through `lease` and reports its end in `ec`
// instead of throwing.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/context.h"

namespace tarvelin::database {

inline auto CancellableBy(const SlotLease& lease, boost::system::error_code& ec) {
  return boost::asio::bind_cancellation_slot(
      lease.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace tarvelin::database
