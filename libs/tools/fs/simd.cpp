#include "tools/fs/simd.h"

#include <atomic>

namespace veltrani::tools {
namespace {

// The features must be read before asking, as this may first run from
// another unit's static initialiser.
bool detect() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

std::atomic<bool>& enabled() {
  static std::atomic<bool> on{detect()};
  return on;
}

}  // namespace

bool has_avx2() { return enabled().load(std::memory_order_relaxed); }

void limit_to_sse2_for_testing(bool limit) { enabled().store(!limit && detect(), std::memory_order_relaxed); }

}  // namespace veltrani::tools
