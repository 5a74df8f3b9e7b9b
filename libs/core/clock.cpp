/*
 * Supplies one shared wall clock, built on the first call and kept until the program exits.
 */
#include "core/clock.h"

namespace veltrani::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace veltrani::core
