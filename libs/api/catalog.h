// The model catalog: the rows (agents::CatalogModel) of the models a learner
// can choose, from the three built-in Anthropic models, the custom
// OpenAI-compatible endpoint's lists in the settings, the three Claude
// Code aliases and the ChatGPT account's catalog; and what a row becomes on the settings screen (row_json)
// and when an engine is built (model_card).
//
// Pure: no files, no locks, no cache. Which sources count at a given moment
// is the engine registry's business (engines.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/engine_provider.h"
#include "core/json.h"
#include "engine/model.h"
#include "providers/card.h"
#include "providers/chatgpt/catalog.h"

namespace veltrani::api::catalog {

// An "anthropic-api" row: context 200000, every thinking level, reasoning,
// images, known capabilities; cache prices input × 0.1 (read) and
// input × 1.25 (write), in double precision.
agents::CatalogModel anthropic_model(std::string id, std::string label, std::uint64_t max_tokens, double input_price,
                                     double output_price);
// "claude-opus-4-1", "claude-sonnet-4-5", "claude-haiku-4-5".
std::vector<agents::CatalogModel> anthropic_catalog();

// The custom endpoint's rows from its settings section: none without a
// non-empty "baseUrl". Ids come from "models" (strings, or objects with a
// string "id"), then "manualModels" (strings), first occurrence winning.
// "reasoning", "context" (default 8192) and "maxTokens" (default 4096)
// come from the id's "overrides" object when it has the key, else from the
// model's object; a value of the wrong form gives the default.
std::vector<agents::CatalogModel> custom_catalog(const std::optional<core::Json>& section);

// "opus", "sonnet", "haiku" as "Claude (alias)", levels low to max.
std::vector<agents::CatalogModel> claude_cli_catalog();

// The ChatGPT account's models as "chatgpt-subscription" rows, from each
// entry's card: no prices, reasoning unless the levels are exactly [off].
std::vector<agents::CatalogModel> chatgpt_catalog(std::span<const providers::chatgpt::CatalogEntry> entries);

// The first row with this provider id and model id, both exact; none when
// no row has them.
const agents::CatalogModel* find_row(std::span<const agents::CatalogModel> rows, std::string_view provider,
                                     std::string_view id);

// The supported level nearest to `requested` (ties go to the lower one);
// "off" when nothing is supported.
engine::ThinkingLevel clamp_level(engine::ThinkingLevel requested, std::span<const engine::ThinkingLevel> supported);

// {"id", "name", "provider", "reasoning", "input", "supportedLevels",
//  "cost" ({"input","output","cacheRead","cacheWrite"} or null),
//  "contextWindow", "maxTokens", "capabilitiesKnown"}
core::Json row_json(const agents::CatalogModel& row);

providers::ModelCard model_card(const agents::CatalogModel& row);

}  // namespace veltrani::api::catalog
