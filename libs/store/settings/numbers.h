// The numeric rules shared by sanitising, resolving and the write checks.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.h"

namespace veltrani::store::settings {

// Budgets below these are raised to them on every read and refused on
// every write through the settings routes.
inline constexpr std::uint64_t kExtractionChunkFloor = 500;
inline constexpr std::uint64_t kCompactionThresholdFloor = 32000;

// An integer (negative allowed) below 2^63; fractions (even 16.0) are not.
inline std::optional<std::int64_t> signed_integer(const core::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u >= (std::uint64_t{1} << 63)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// An integer of at least 0; fractions are not.
inline std::optional<std::uint64_t> non_negative_integer(const core::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace veltrani::store::settings
