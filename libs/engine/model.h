// What an engine says about itself and its model: identity, capabilities,
// thinking levels and prices.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json.h"

namespace veltrani::engine {

// Ordered from no reasoning to the most; `off` and an absent level both
// mean no reasoning is asked for.
enum class ThinkingLevel : std::uint8_t { Off, Minimal, Low, Medium, High, XHigh, Max };

// The lower-case word: "off", "minimal", "low", "medium", "high", "xhigh", "max".
std::string_view to_string(ThinkingLevel level);

Json to_json(ThinkingLevel level);
// Reads exactly the seven words (or an object whose single key is one of
// them with a null value); anything else gives the reader's error text.
std::expected<ThinkingLevel, std::string> thinking_level_from_json(const Json& value);

enum class Modality : std::uint8_t { Text = 0, Image = 1 };

struct Capabilities {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::vector<Modality> input_modalities;
  std::vector<ThinkingLevel> thinking_levels;

  bool supports_images() const;
  bool operator==(const Capabilities&) const = default;
};

// US dollars per million tokens.
struct Pricing {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  bool operator==(const Pricing&) const = default;
};

struct EngineIdentity {
  std::string provider;  // "anthropic-api", "openai-compat", ...
  std::string model;
  std::string display_name;
  bool operator==(const EngineIdentity&) const = default;
};

}  // namespace veltrani::engine
