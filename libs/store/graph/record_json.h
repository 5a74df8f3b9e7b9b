// Shared reading steps of the map's typed records (internal to this module):
// one pass over an object's members that routes known keys by index,
// refuses a known key given twice, and keeps the rest for `extra`.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::store::record_json {

template <std::size_t N>
using Seen = std::array<bool, N>;

// Calls `on_known(index, value)` for every member whose key is known[index]
// and stores the others in `*extra` (when given; a repeated unknown key
// keeps its first place and its last value). Gives which known keys were
// met, or the first error in member order.
template <std::size_t N, typename OnKnown>
std::expected<Seen<N>, std::string> read_members(const core::Json& value, std::string_view expected,
                                                 const std::array<std::string_view, N>& known,
                                                 core::Json* extra, OnKnown&& on_known) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, expected));
  Seen<N> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (known[i] == key) {
        index = i;
        break;
      }
    }
    if (index == N) {
      if (extra != nullptr) (*extra)[key] = it.value();
      continue;
    }
    if (seen[index]) return std::unexpected(core::json::duplicate_field(key));
    seen[index] = true;
    if (auto ok = on_known(index, it.value()); !ok) return std::unexpected(std::move(ok.error()));
  }
  return seen;
}

// The first known key, in declaration order, that is required and missing.
template <std::size_t N>
std::expected<void, std::string> require(const Seen<N>& seen, const std::array<std::string_view, N>& known,
                                         std::initializer_list<std::size_t> required) {
  for (std::size_t i : required)
    if (!seen[i]) return std::unexpected(core::json::missing_field(known[i]));
  return {};
}

inline std::expected<void, std::string> read_string(const core::Json& v, std::string& out) {
  auto s = core::json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// Null reads as nothing.
inline std::expected<void, std::string> read_opt_string(const core::Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto s = core::json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

inline std::expected<void, std::string> read_string_list(const core::Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = core::json::as_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return {};
}

// Appends `extra`'s members after the known keys already in `out`.
inline void append_extra(core::Json& out, const core::Json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = it.value();
}

}  // namespace veltrani::store::record_json
