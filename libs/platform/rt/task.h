// The vocabulary of asynchronous code: a Task is an Asio coroutine
// (boost::asio::awaitable), run on a Runtime's executor. Tasks are lazy: one
// starts when it is awaited or spawned, so a Task must own (take by value)
// what it uses, not refer to the caller's temporaries.
//
// g++ 12 destroys a braced temporary (`co_await f(Options{...})`) inside a
// co_await expression twice: name such arguments in a variable first.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace veltrani::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Every time-out and sleep is measured on the monotonic clock.
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

}  // namespace veltrani::rt
