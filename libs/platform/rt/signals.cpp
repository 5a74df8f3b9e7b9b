/*
 * Registers the given signal numbers with an asio signal_set on the task's executor and waits for
 * the first to arrive.
 */
#include "platform/rt/signals.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrani::rt {

Task<std::expected<int, std::string>> wait_for_signal(std::vector<int> signals) {
  boost::asio::signal_set set(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  for (int s : signals) {
    set.add(s, ec);
    if (ec) co_return std::unexpected(ec.message());
  }
  // Puts a failed wait into ec instead of throwing, so it is returned as text like a failed
  // registration.
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  int got = co_await set.async_wait(token);
  if (ec) co_return std::unexpected(ec.message());
  co_return got;
}

}  // namespace veltrani::rt
