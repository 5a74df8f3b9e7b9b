// The vocabulary of asynchronous code: a Task is an Asio coroutine
// (boost::asio::awaitable), run on a Runtime's executor. Tasks are lazy: one
// starts when it is awaited or spawned.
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
