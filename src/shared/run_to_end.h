#pragma once
// Runs one asynchronous start-up step (the first ping, questions about the
// schema) on an io_context that is not serving yet. Start-up only: it runs
// the loop itself until the step ends; work the step left behind (a timer,
// say) stays queued for when serving starts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace tarvelin {

// `step(strand)` returns an awaitable<T>; the result is nullopt when the step
// threw instead of returning.
template <class T, class Step>
std::optional<T> RunToEnd(boost::asio::io_context& ioc, Step step) {
  std::optional<T> out;
  boost::asio::any_io_executor strand = boost::asio::make_strand(ioc);
  // The result is stored from inside, so T need not be default-constructible
  // as a completion argument would have to be.
  auto store = [](Step step, boost::asio::any_io_executor strand,
                  std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await step(strand));
  };
  boost::asio::co_spawn(strand, store(std::move(step), strand, out),
                        [&ioc](std::exception_ptr) { ioc.stop(); });
  ioc.run();
  ioc.restart();
  return out;
}

}  // namespace tarvelin
