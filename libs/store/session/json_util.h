// Small helpers the session records share for walking and building JSON
// objects. Objects are built by appending members in order (the records fix
// their key order), and read by walking members once, so a repeated key is
// seen rather than hidden by a lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace veltrani::store::detail {

using core::Json;
using Members = std::vector<std::pair<const std::string, Json>>;

inline Members& members(Json& object) { return object.get_ref<Json::object_t&>(); }
inline const Members& members(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// Appends a member without a lookup; the caller keeps keys unique.
inline void put(Json& object, std::string_view key, Json value) {
  members(object).emplace_back(std::string(key), std::move(value));
}

// Appends a member unless the key is already there (the first of repeated
// unknown keys is the one a record keeps).
inline void put_unique(Json& object, std::string_view key, Json value) {
  for (const auto& [k, v] : members(object)) {
    if (k == key) return;
  }
  put(object, key, std::move(value));
}

// Appends the members of `extra` (an object, or null for none) in order.
inline void put_extra(Json& object, const Json& extra) {
  if (!extra.is_object()) return;
  for (const auto& [k, v] : members(extra)) put(object, k, v);
}

// A JSON integer without sign, fraction or exponent that fits 64 bits.
inline bool is_count(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
inline std::uint64_t count_of(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// The first member named `key` (nullptr when absent); a repeat is not seen.
inline const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : members(object)) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The text of a member that is a JSON string, else none.
inline std::optional<std::string_view> string_member(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

inline std::string_view str(const Json& v) { return v.get_ref<const std::string&>(); }

// A JSON text whose first non-white-space character is "[" or "{" is read as
// the JSON it holds (model tool arguments arrive both ways); anything else,
// including a text that does not parse, is returned as it is.
Json parse_if_json_text(const Json& v);

}  // namespace veltrani::store::detail
