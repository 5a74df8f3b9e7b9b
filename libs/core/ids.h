// Identifiers "{prefix}_{base36 ms}_{8 hex}": the prefix unchanged, the clock
// in lower-case base 36 without leading zeros ("0" at or before the epoch),
// then 4 random bytes. The bytes are drawn before the clock is read. Not a
// credential: use Secret for anything that grants access.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/io_error.h"
#include "core/random.h"

namespace veltrani::core::ids {

// Fails only when the random source does.
std::expected<std::string, IoError> mint_id(std::string_view prefix,
                                            RandomSource& random = system_random(),
                                            const Clock& clock = system_clock());

// Base 36, most significant digit first, "0" for zero.
std::string base36(std::uint64_t value);

}  // namespace veltrani::core::ids
