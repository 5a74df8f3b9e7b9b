/*
 * Prices token usage in whole micro-dollars and packs a model card's limits and accepted inputs
 * into engine capabilities.
 */
#include "providers/card.h"

#include <cmath>
#include <limits>

namespace veltrani::providers {

ModelCard::ModelCard(std::string id_, std::string display_name_)
    : id(std::move(id_)), display_name(std::move(display_name_)) {}

engine::Capabilities ModelCard::capabilities() const {
  return engine::Capabilities{context_window, max_output_tokens, input_modalities, thinking_levels};
}

// Rates are dollars per million tokens, so rate times tokens is already in micro-dollars: 1000
// input tokens at 3 and 500 output tokens at 15 give 3000 + 7500 = 10500.
std::uint64_t cost_micros_for(const engine::Usage& usage, const engine::Pricing& pricing) {
  const double sum = ((pricing.output * static_cast<double>(usage.output_tokens) +
                       pricing.input * static_cast<double>(usage.input_tokens)) +
                      pricing.cache_read * static_cast<double>(usage.cache_read_tokens)) +
                     pricing.cache_write * static_cast<double>(usage.cache_write_tokens);
  // Dividing and multiplying back is part of the rule (not a no-op in
  // floating point): costs must agree to the micro-dollar with stored ones.
  const double dollars = sum / 1'000'000.0;
  const double micros = std::round(dollars * 1'000'000.0);
  // These range checks must precede the cast, since converting NaN, a negative or a too large
  // double to an unsigned integer is undefined.
  if (std::isnan(micros) || micros <= 0) return 0;
  // 2^64 itself, because the largest 64-bit integer has no exact double.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (micros >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

std::optional<std::uint64_t> cost_for_card(const engine::Usage& usage, const ModelCard& card) {
  if (!card.pricing) return std::nullopt;
  return cost_micros_for(usage, *card.pricing);
}

}  // namespace veltrani::providers
