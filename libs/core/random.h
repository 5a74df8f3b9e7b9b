// Randomness comes through this seam so that tests can fix the bytes;
// production draws from the kernel (getrandom).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "core/io_error.h"

namespace veltrani::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` or fails with the system's error.
  virtual std::expected<void, IoError> fill(std::span<std::byte> out) = 0;
};

// The kernel's source; one process-wide instance, safe from any thread.
RandomSource& system_random();

// Lower-case hexadecimal of `n` fresh bytes (2n characters, in draw order).
std::expected<std::string, IoError> random_hex(RandomSource& random, std::size_t n);

}  // namespace veltrani::core
