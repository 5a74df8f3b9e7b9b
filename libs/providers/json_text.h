// Reading JSON text that arrives from providers: parse failures are values,
// never exceptions, and carry no document content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/json.h"

namespace veltrani::providers {

std::optional<engine::Json> parse_json_text(std::string_view text);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string compact(const engine::Json& value);

}  // namespace veltrani::providers
