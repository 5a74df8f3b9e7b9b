// A model as an engine runs it: id, display name, limits, accepted inputs,
// thinking levels and (for pay-per-token providers) prices, plus the rule
// that turns token counts into a cost in millionths of a US dollar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/message.h"
#include "engine/model.h"

namespace veltrani::providers {

struct ModelCard {
  // A card with no limits and no prices, text input only, thinking off only.
  ModelCard(std::string id, std::string display_name);

  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::vector<engine::Modality> input_modalities{engine::Modality::Text};
  std::vector<engine::ThinkingLevel> thinking_levels{engine::ThinkingLevel::Off};
  std::optional<engine::Pricing> pricing;

  engine::Capabilities capabilities() const;
};

// The cost of the four counters of `usage` at `pricing`, rounded half away
// from zero and saturated to the unsigned 64-bit range (NaN and negatives
// give 0). The operations run in a fixed order so that the result is the
// same on every platform.
std::uint64_t cost_micros_for(const engine::Usage& usage, const engine::Pricing& pricing);

// The usage's cost when the card has prices, else absent.
std::optional<std::uint64_t> cost_for_card(const engine::Usage& usage, const ModelCard& card);

}  // namespace veltrani::providers
