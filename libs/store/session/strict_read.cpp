/*
 * Turns one JSON value into a string, a u64 or a u32, handing back an error text when the type or
 * range is wrong. The optional readers settle null first and pass other values to the strict
 * reader, so both share one error wording.
 */
#include "store/session/strict_read.h"

#include <fmt/format.h>

namespace veltrani::store::detail {

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_count(const Json& v) {
  if (is_count(v)) return count_of(v);
  if (v.is_number_integer()) {
    // An integer that is_count refuses is printed as signed 64-bit, so -3 appears in the message
    // as `-3`.
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  }
  return std::unexpected(core::json::invalid_type(v, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
  if (is_count(v)) {
    std::uint64_t n = count_of(v);
    // 4294967295 still passes; 4294967296 must stop here, because the cast below would wrap it to
    // 0.
    if (n > 0xFFFFFFFFull) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
  }
  return std::unexpected(core::json::invalid_type(v, "u32"));
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  // Null is a success holding an empty optional, so callers test the outer result before the inner
  // one.
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::optional<std::uint64_t>, std::string> read_opt_count(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = read_count(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace veltrani::store::detail
