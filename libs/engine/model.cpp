/*
 * Turns thinking levels into words and back through one table, and tells whether image input is
 * among a model's modalities.
 */
#include "engine/model.h"

#include <algorithm>
#include <array>

namespace veltrani::engine {
namespace {

// Position is meaning: High has the value 4 and kWords[4] is "high". Reordering the enum or this
// table alone would shift levels without an error.
constexpr std::array<std::string_view, 7> kWords = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

std::expected<ThinkingLevel, std::string> from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<ThinkingLevel>(i);
  }
  return std::unexpected(
      "unknown variant `" + std::string(word) +
      "`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`");
}

}  // namespace

// A value outside the table makes at() throw instead of reading past the end.
std::string_view to_string(ThinkingLevel level) { return kWords.at(static_cast<std::size_t>(level)); }

Json to_json(ThinkingLevel level) { return Json(std::string(to_string(level))); }

std::expected<ThinkingLevel, std::string> thinking_level_from_json(const Json& value) {
  if (value.is_string()) return from_word(value.get_ref<const std::string&>());
  // The size is checked before begin() is dereferenced, so an empty object falls through to the
  // type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return from_word(value.begin().key());
  }
  return std::unexpected(std::string("invalid type: expected a thinking level word"));
}

bool Capabilities::supports_images() const {
  return std::ranges::find(input_modalities, Modality::Image) != input_modalities.end();
}

}  // namespace veltrani::engine
