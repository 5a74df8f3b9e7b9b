// The wall clock through a seam so that tests can fix the time.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrani::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// std::chrono::system_clock; one process-wide instance.
const Clock& system_clock();

// A clock that reads what the test sets.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  static FixedClock at_millis(std::int64_t ms) {
    return FixedClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }
  std::chrono::system_clock::time_point now() const override { return t_; }
  void set(std::chrono::system_clock::time_point t) { t_ = t; }

 private:
  std::chrono::system_clock::time_point t_;
};

}  // namespace veltrani::core
