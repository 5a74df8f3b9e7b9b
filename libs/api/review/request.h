// Reading the review routes' requests: a body that may be empty, fresh ids,
// and the lists of an exam's scope.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "core/json.h"

namespace veltrani::api::review {

// Empty or ASCII white space only: {}. Otherwise any JSON value (callers
// look members up; a value that is no object has none); else 400 "the body
// must be JSON".
std::expected<core::Json, ApiError> parse_body(std::string_view bytes);

// A new "{prefix}_..." id; 500 "id mint failed: ..." when randomness fails.
std::expected<std::string, ApiError> mint(std::string_view prefix);

// Absent or null: empty. An array of texts: each trimmed, blanks and
// repeats dropped (the first keeps its place). Anything else, or an element
// that is no text: 400 "scope.{field} must be a list of strings".
std::expected<std::vector<std::string>, ApiError> trimmed_list(const core::Json* value, std::string_view field);

// The member of an object, or null (also for a value that is no object).
const core::Json* member(const core::Json& value, std::string_view key);

}  // namespace veltrani::api::review
