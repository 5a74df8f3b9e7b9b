/*
 * Builds a ModelCard from a model id or a catalog entry, and fits a requested thinking level to
 * the levels a card lists. An id is first looked up in a fixed table of families. For a catalog
 * entry, the table's card or else the conservative one is the base, and each fact the entry
 * carries then replaces the base's value. The table is built on first use and is constant
 * afterwards, so the functions share no changing state.
 */
#include "providers/chatgpt/cards.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrani::providers::chatgpt::engine {

namespace {

using ::veltrani::engine::Modality;
using ::veltrani::engine::ThinkingLevel;

struct KnownFamily {
  std::string_view prefix;
  std::uint64_t context_window;
  std::optional<std::uint64_t> output_limit;
  std::vector<ThinkingLevel> levels;
};

const std::vector<KnownFamily>& families() {
  using L = ThinkingLevel;
  // The lookup stops at the first matching prefix, so "gpt-6.1" has to stand before "gpt-6". In
  // the other order an id such as "gpt-6.1-x" would get a window of 258,400 instead of 475,000.
  static const std::vector<KnownFamily> kFamilies = {
      {"gpt-4.1", 1'047'576, 32'768, {L::Off}},
      {"gpt-4o", 128'000, 16'384, {L::Off}},
      {"gpt-5", 400'000, 128'000, {L::Off, L::Minimal, L::Low, L::Medium, L::High}},
      {"gpt-6.1", 475'000, std::nullopt, {L::Low, L::Medium, L::High, L::XHigh, L::Max}},
      {"gpt-6", 258'400, std::nullopt, {L::Low, L::Medium, L::High, L::XHigh, L::Max}},
      {"o4-mini", 200'000, 100'000, {L::Low, L::Medium, L::High}},
      {"o3", 200'000, 100'000, {L::Low, L::Medium, L::High}},
  };
  return kFamilies;
}

}  // namespace

std::optional<ModelCard> known_model_card(std::string_view id, std::string_view display_name) {
  for (const KnownFamily& f : families()) {
    if (!id.starts_with(f.prefix)) continue;
    ModelCard card{std::string(id), std::string(display_name)};
    card.context_window = f.context_window;
    card.max_output_tokens = f.output_limit;
    card.input_modalities = {Modality::Text, Modality::Image};
    card.thinking_levels = f.levels;
    return card;
  }
  return std::nullopt;
}

ModelCard conservative_model_card(std::string_view id, std::string_view display_name) {
  ModelCard card{std::string(id), std::string(display_name)};
  card.context_window = 32'000;
  return card;
}

std::pair<ModelCard, bool> catalog_model_card(const CatalogEntry& entry) {
  auto known = known_model_card(entry.slug, entry.display_name);
  // An `image_input` of false still counts as a known fact, hence `has_value()` and not the value
  // itself.
  const bool complete =
      known.has_value() || (entry.context_window && entry.thinking_levels && entry.image_input.has_value());
  ModelCard card = known ? std::move(*known) : conservative_model_card(entry.slug, entry.display_name);
  if (entry.context_window) card.context_window = entry.context_window;
  if (entry.image_input) {
    // The list is replaced, not extended, so an entry that says false also takes away the image
    // input a family row had granted.
    card.input_modalities = {Modality::Text};
    if (*entry.image_input) card.input_modalities.push_back(Modality::Image);
  }
  if (entry.thinking_levels) card.thinking_levels = *entry.thinking_levels;
  return {std::move(card), complete};
}

std::optional<ThinkingLevel> clamp_level(std::optional<ThinkingLevel> requested, std::span<const ThinkingLevel> levels) {
  // This also holds for an empty list, so past this point at least one level other than Off is
  // listed and the loop below is sure to find a `best`.
  if (std::ranges::all_of(levels, [](ThinkingLevel l) { return l == ThinkingLevel::Off; })) return std::nullopt;
  if (!requested || std::ranges::find(levels, *requested) != levels.end()) return requested;
  const int want = static_cast<int>(*requested);
  std::optional<ThinkingLevel> best;
  int best_distance = 0;
  for (ThinkingLevel l : levels) {
    const int distance = std::abs(static_cast<int>(l) - want);
    // The tie is settled by comparing the levels themselves, so the answer does not depend on the
    // order of `levels`.
    if (!best || distance < best_distance || (distance == best_distance && l < *best)) {
      best = l;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace veltrani::providers::chatgpt::engine
