// run_parts: one job split into a few parts that run at once (internal to
// this module). The merged reads spend their time on work that splits
// cleanly (reading bytes, reading lines, building entries), and a map read
// is waited on by a person.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace veltrani::store {

// Calls part(0) .. part(count - 1) and returns once all have returned: part
// 0 on the calling thread, each other on a thread of its own, or on the
// calling thread too when no thread can be started. What a part throws (no
// memory) is thrown again on the calling thread once all have returned.
template <typename Part>
void run_parts(std::size_t count, Part&& part) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failed(count);
  const auto run = [&](std::size_t i) {
    try {
      part(i);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    std::size_t started = 1;
    try {
      threads.reserve(count);
      for (; started < count; ++started) threads.emplace_back(run, started);
    } catch (const std::system_error&) {
    }
    for (std::size_t i = started; i < count; ++i) run(i);
    run(0);
  }
  for (const auto& error : failed)
    if (error) std::rethrow_exception(error);
}

}  // namespace veltrani::store
