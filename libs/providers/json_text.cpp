#include "providers/json_text.h"

namespace veltrani::providers {

std::optional<engine::Json> parse_json_text(std::string_view text) {
  auto value = engine::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string compact(const engine::Json& value) {
  return value.dump(-1, ' ', false, engine::Json::error_handler_t::replace);
}

}  // namespace veltrani::providers
