/*
 * Suspends a task on an asio steady_timer; the form with a token races that plain sleep against
 * the token.
 */
#include "platform/rt/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/rt/race.h"

namespace veltrani::rt {

Task<void> sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<bool> sleep_for(Duration d, CancellationToken token) {
  // A token cancelled beforehand gives false without the timer being started.
  auto slept = co_await race(sleep_for(d), token);
  co_return slept.has_value();
}

}  // namespace veltrani::rt
