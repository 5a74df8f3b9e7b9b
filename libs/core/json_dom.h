// simdjson's DOM as parse_json reads it, for readers that build their own
// records straight from the parse instead of from a whole Json document (a
// session file holds thousands of messages; building and freeing the
// document costs more than the parse). Include only in .cpp files: the
// simdjson header is large.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/json.h"

namespace veltrani::core {

// Parses `text` (followed in memory by `readable_after` readable bytes, as
// for parse_json) with the parsers parse_json keeps, and calls `read` with
// the root while the parse is alive. False, without calling `read`, when the
// fast reader refuses the text: parse_json then gives the exact error, or
// the document the fast reader leaves to it (integers beyond 64 bits).
bool with_json_dom(std::string_view text, std::size_t readable_after,
                   const std::function<void(simdjson::dom::element)>& read);

// The value parse_json gives for `e`, nested `depth` levels below the
// document's root: the same kinds (non-negative integers unsigned), repeated
// keys kept in place. False when it reaches deeper than kMaxJsonDepth (which
// parse_json refuses); `out` is then unspecified.
bool json_from_dom(simdjson::dom::element e, Json& out, std::size_t depth);

}  // namespace veltrani::core
