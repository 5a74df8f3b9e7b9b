// The models the connected ChatGPT account may use, as the account's model
// list describes them: one `CatalogEntry` per listed model, read leniently
// (a field of the wrong form is left out, never fatal to the entry) so that
// a new field shape on the service's side costs a fact, not the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine/model.h"

namespace veltrani::providers::chatgpt {

struct CatalogEntry {
  std::string slug;  // never empty; the model id sent in requests
  std::string display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<bool> image_input;
  std::optional<std::vector<::veltrani::engine::ThinkingLevel>> thinking_levels;  // sorted, no repeats

  // A model object of the list: only when "visibility" is exactly "list",
  // "slug" a non-empty string and "display_name" a string.
  static std::optional<CatalogEntry> from_catalog_json(const core::Json& value);

  bool operator==(const CatalogEntry&) const = default;
};

namespace oauth {

// Largest model-list answer read; a longer one fails the refresh.
inline constexpr std::size_t kModelListCap = 8u << 20;

// "context_window" (an integer in [1, 2^53 - 1]) times an integer
// "effective_context_window_percent" in [1, 100] / 100, rounded down;
// absent when the result would be 0.
std::optional<std::uint64_t> parse_context_window(const core::Json& model);
// Whether "input_modalities" names "image"; absent unless it is an array.
std::optional<bool> parse_image_input(const core::Json& model);
// The levels of "supported_reasoning_levels" (words or {"effort": word});
// an empty array means the model does not reason ([off]).
std::optional<std::vector<::veltrani::engine::ThinkingLevel>> parse_thinking_levels(const core::Json& model);
// "minimal" ... "max"; every other word ("off" and "none" too) is no level.
std::optional<::veltrani::engine::ThinkingLevel> effort_level(std::string_view word);

}  // namespace oauth
}  // namespace veltrani::providers::chatgpt
