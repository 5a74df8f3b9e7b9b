// Lenient lookups for the program's output: a lookup on a value that is not
// an object, or of a key that is not there, finds nothing, and a repeated
// key finds its first occurrence. Objects are small, so a scan of the
// members beats building a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace veltrani::bridge::detail {

inline const core::Json* field(const core::Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  for (const auto& [k, value] : v->get_ref<const core::Json::object_t&>()) {
    if (k == key) return &value;
  }
  return nullptr;
}
inline const core::Json* field(const core::Json& v, std::string_view key) { return field(&v, key); }

inline std::optional<std::string_view> text(const core::Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// A JSON integer that is not negative; fractions, negatives and other kinds
// give nothing.
inline std::optional<std::uint64_t> whole(const core::Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace veltrani::bridge::detail
