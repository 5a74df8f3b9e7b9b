// What the engine knows of a ChatGPT model before it runs a turn: fixed
// facts for the model families it knows (matched by id prefix), a cautious
// card for any other, and the card of a catalog entry, where the account's
// own list wins over both.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/model.h"
#include "providers/card.h"
#include "providers/chatgpt/catalog.h"

namespace veltrani::providers::chatgpt::engine {

// Prefixes in the order "gpt-4.1", "gpt-4o", "gpt-5", "gpt-6.1", "gpt-6",
// "o4-mini", "o3"; the first match wins. Text and image input, no prices.
std::optional<ModelCard> known_model_card(std::string_view id, std::string_view display_name);
// 32000 tokens of context, text only, thinking off only.
ModelCard conservative_model_card(std::string_view id, std::string_view display_name);
// The card and whether its facts are known: always for a known family,
// else only when the entry gave the window, the levels and the image flag.
std::pair<ModelCard, bool> catalog_model_card(const CatalogEntry& entry);

// The level a turn runs at: absent when the card lists nothing but off;
// a listed level as it is; else the nearest listed one, the lower on a tie.
std::optional<::veltrani::engine::ThinkingLevel> clamp_level(
    std::optional<::veltrani::engine::ThinkingLevel> requested,
    std::span<const ::veltrani::engine::ThinkingLevel> levels);

}  // namespace veltrani::providers::chatgpt::engine
