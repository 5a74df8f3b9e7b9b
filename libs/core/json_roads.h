// The two readers behind core::parse_json, for differential checks (the
// JSON fuzz targets): their documents must agree wherever both read one.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace veltrani::core::detail {

// simdjson: none for what it refuses and for what it leaves to the exact
// reader (integers beyond 64 bits, nesting past the limit).
std::optional<Json> parse_json_fast(std::string_view text);
// nlohmann's SAX reader, with the exact error position.
std::expected<Json, JsonError> parse_json_exact(std::string_view text);

}  // namespace veltrani::core::detail
