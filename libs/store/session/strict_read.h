// Strict readers shared by the records whose faults fail a session file
// (usage records, the session record's own keys, its model settings). The
// error texts are the usual typed-reader forms of core::json.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/json_util.h"

namespace veltrani::store::detail {

std::expected<std::string, std::string> read_text(const Json& v);
std::expected<std::uint64_t, std::string> read_count(const Json& v);
std::expected<std::uint32_t, std::string> read_u32(const Json& v);
// Null reads as absent.
std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v);
std::expected<std::optional<std::uint64_t>, std::string> read_opt_count(const Json& v);

// Walks an object's members once, mapping each named key to its index in
// `known` (or -1); a named key met twice is the duplicate-field error. Not
// an object: the invalid-type error naming `what`.
template <typename F>
std::expected<void, std::string> walk_strict(const Json& v, std::string_view what,
                                             std::initializer_list<std::string_view> known, F&& on) {
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, what));
  std::uint64_t seen = 0;
  for (const auto& [k, val] : members(v)) {
    int idx = -1;
    int i = 0;
    for (std::string_view name : known) {
      if (name == k) {
        idx = i;
        break;
      }
      ++i;
    }
    if (idx >= 0) {
      if (seen & (1ull << idx)) return std::unexpected(core::json::duplicate_field(k));
      seen |= 1ull << idx;
    }
    if (auto r = on(idx, k, val); !r) return r;
  }
  return {};
}

// Each element read by `read` (a record's from_json).
// Stores a read value in `field`, or passes its error on.
template <typename T, typename V>
std::expected<void, std::string> assign(T& field, std::expected<V, std::string>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

template <typename T, typename R>
std::expected<std::vector<T>, std::string> read_list(const Json& v, R&& read) {
  if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto r = read(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace veltrani::store::detail
