// JSON Schema validation of tool arguments, for the keywords tools use:
// type, properties, required, additionalProperties, items, minItems,
// maxItems, uniqueItems, minimum, maximum, exclusiveMinimum,
// exclusiveMaximum, multipleOf, minLength, maxLength, pattern, enum, const,
// anyOf, oneOf, allOf, not, and local "$ref"s ("#/..."). Other keywords are
// annotations and ignored.
//
// Messages name the failing value as JSON: "\"path\" is a required
// property", "\"abc\" is not of type \"integer\"", "0 is less than the
// minimum of 1"; a failure below the root is prefixed with the value's JSON
// Pointer and ": " ("/limit: ..."). An integral number such as 2.0 is an
// integer. A schema that does not compile is logged ("tool schema failed
// to compile: {error}") and accepts everything, so a tool with a faulty
// schema still runs.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/json.h"

namespace veltrani::tools::validate {

// Success, or every error in schema order.
std::expected<void, std::vector<std::string>> validate_arguments(const core::Json& schema,
                                                                 const core::Json& args);

}  // namespace veltrani::tools::validate
