/*
 * Turns a failed core parse into nullopt, dropping the error's details, and writes values back as
 * JSON without whitespace.
 */
#include "providers/json_text.h"

#include "core/json.h"

namespace veltrani::providers {

std::optional<engine::Json> parse_json_text(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string compact(const engine::Json& value) {
  return value.dump(-1, ' ', false, engine::Json::error_handler_t::replace);
}

}  // namespace veltrani::providers
