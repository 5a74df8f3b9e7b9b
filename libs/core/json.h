// The JSON document layer every library reads and writes through.
//
// `Json` is nlohmann::ordered_json: objects keep insertion order. A parsed
// object keeps repeated keys as they were read (ordered_map is a vector; the
// parser appends to it), so a typed reader can refuse "duplicate field" and
// a raw item writes back with every member in place. With a repeated key,
// lookups (find, at, operator[], contains, json::member) see the FIRST
// occurrence; erase(key) removes only the first. Numbers are written in
// nlohmann's canonical spelling ("1e3" comes back as "1000.0").
//
// Nothing here throws: parse and dump errors are values. A parse error
// names the kind of fault, the line and the column, never document content
// (credential files pass through here and errors reach logs and replies).
// Text that is not valid UTF-8 cannot be written: dump fails, nothing is
// produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrani::core {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string kind;         // e.g. "expected value", "trailing characters"
  std::size_t line = 0;     // 1-based; 0 when the fault has no position
  std::size_t column = 0;   // 1-based, in bytes
  // "{kind} at line {line} column {column}", or the kind alone.
  std::string message() const;
};

// Objects nested deeper than this are refused while parsing.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value; white space may surround it, anything else is an error.
std::expected<Json, JsonError> parse_json(std::string_view text);

// Readable bytes past a text's end that let the fast reader work in place
// instead of on a copy (core::fsio::read_file leaves this much spare
// capacity after what it read).
inline constexpr std::size_t kJsonPadding = 64;
// The same, for a text followed in memory by at least `readable_after`
// bytes that may be read but are not part of it.
std::expected<Json, JsonError> parse_json(std::string_view text, std::size_t readable_after);

// The writers refuse what parse_json would refuse: a value nested deeper
// than kMaxJsonDepth fails ("nested deeper than 128 levels") before any text
// is produced, so nothing can be written that cannot be read back (depth:
// core/json_depth.h).
//
// Two-space indentation, ": " after keys, {} and [] for empties, no final
// line feed.
std::expected<std::string, JsonError> dump_pretty(const Json& value);
// No spaces or line breaks.
std::expected<std::string, JsonError> dump_compact(const Json& value);
// Appends the compact form to `out`; on failure `out` is left as it was.
std::expected<void, JsonError> append_compact(std::string& out, const Json& value);

// Helpers for typed readers. Their error texts use the usual forms:
//   missing field `x` / duplicate field `x` /
//   invalid type: string "a", expected u64 / invalid value: integer `-1`, expected u64
namespace json {

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// What a value is, as those texts name it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "a", sequence, map.
std::string describe(const Json& value);
std::string invalid_type(const Json& got, std::string_view expected);

// The first key that occurs twice in an object, if any.
std::optional<std::string> first_repeated_key(const Json& object);

// The member named `key` of an object: nullptr when absent, the
// duplicate-field error when it occurs more than once.
std::expected<const Json*, std::string> member(const Json& object, std::string_view key);
// The same, with the missing-field error when absent.
std::expected<const Json*, std::string> required(const Json& object, std::string_view key);

// Value conversions; `expected` names in errors are "a string", "u64",
// "i64", "f64", "a boolean". f64 accepts integers too.
std::expected<std::string, std::string> as_string(const Json& v);
std::expected<std::uint64_t, std::string> as_u64(const Json& v);
std::expected<std::int64_t, std::string> as_i64(const Json& v);
std::expected<double, std::string> as_f64(const Json& v);
std::expected<bool, std::string> as_bool(const Json& v);

// Required fields.
std::expected<std::string, std::string> get_string(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> get_u64(const Json& object, std::string_view key);
std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key);
std::expected<double, std::string> get_f64(const Json& object, std::string_view key);
std::expected<bool, std::string> get_bool(const Json& object, std::string_view key);
// Optional fields: absent or null give none.
std::expected<std::optional<std::string>, std::string> opt_string(const Json& object, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Json& object, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Json& object, std::string_view key);
std::expected<std::optional<double>, std::string> opt_f64(const Json& object, std::string_view key);
std::expected<std::optional<bool>, std::string> opt_bool(const Json& object, std::string_view key);

// The members of `object` whose keys are not in `known`, in order (a typed
// record's `extra`).
Json extra_members(const Json& object, std::initializer_list<std::string_view> known);

}  // namespace json
}  // namespace veltrani::core
