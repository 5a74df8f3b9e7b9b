/*
 * Builds model rows from four sources and turns a row into settings JSON or a model card. Each
 * source function returns its own list, and find_row() picks from whatever rows the caller passes
 * in. Limits and prices a source does not supply stay unset in the row and come out as null in
 * row_json(). The custom endpoint is the one source read from free-form JSON, so its function
 * checks each value's type and falls back to defaults. Nothing is kept between calls.
 */
#include "api/catalog.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "providers/chatgpt/cards.h"

namespace veltrani::api::catalog {
namespace {

using engine::ThinkingLevel;

// Rows copy this order, and row_json() writes the levels in the order the row holds them.
constexpr ThinkingLevel kAllLevels[] = {ThinkingLevel::Off,  ThinkingLevel::Minimal, ThinkingLevel::Low,
                                        ThinkingLevel::Medium, ThinkingLevel::High, ThinkingLevel::XHigh,
                                        ThinkingLevel::Max};

std::vector<ThinkingLevel> all_levels() { return {std::begin(kAllLevels), std::end(kAllLevels)}; }

// The null and object tests come first, so callers may pass a missing override or entry, or one of
// the wrong type.
bool is_object_with(const core::Json* object, std::string_view key) {
  return object != nullptr && object->is_object() && object->contains(key);
}

// The value that decides one setting of a custom model: the override's
// when it has the key (right form or not), else the model entry's.
const core::Json* deciding(const core::Json* override_object, const core::Json* entry, std::string_view key) {
  // A key that is present decides even when its value is unusable: an override {"reasoning":
  // "yes"} hides the entry's true, and the model ends up without reasoning. The returned pointer
  // refers into the settings JSON and is valid only as long as that is.
  if (is_object_with(override_object, key)) return &*override_object->find(key);
  if (is_object_with(entry, key)) return &*entry->find(key);
  return nullptr;
}

// Accepts non-negative integers, including 0. A fraction such as 8192.5, a negative number, a text
// or a missing value gives the fallback.
std::uint64_t count_or(const core::Json* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return fallback;
}

}  // namespace

agents::CatalogModel anthropic_model(std::string id, std::string label, std::uint64_t max_tokens, double input_price,
                                     double output_price) {
  agents::CatalogModel row;
  row.id = std::move(id);
  row.label = std::move(label);
  row.provider = "anthropic-api";
  row.reasoning = true;
  row.images = true;
  row.thinking_levels = all_levels();
  // For an input price of 3 this gives a cache read price of 0.30000000000000004 and a cache write
  // price of 3.75. The values are not rounded, and the JSON shows them as they are.
  row.prices = engine::Pricing{input_price, output_price, input_price * 0.1, input_price * 1.25};
  row.context_window = 200000;
  row.max_tokens = max_tokens;
  row.capabilities_known = true;
  return row;
}

std::vector<agents::CatalogModel> anthropic_catalog() {
  return {
      anthropic_model("claude-opus-4-1", "Claude Opus 4.1", 32000, 15, 75),
      anthropic_model("claude-sonnet-4-5", "Claude Sonnet 4.5", 64000, 3, 15),
      anthropic_model("claude-haiku-4-5", "Claude Haiku 4.5", 64000, 1, 5),
  };
}

std::vector<agents::CatalogModel> custom_catalog(const std::optional<core::Json>& section) {
  std::vector<agents::CatalogModel> rows;
  // A missing section, or one that is not an object, means no custom models and is not an error.
  if (!section || !section->is_object()) return rows;
  auto base = section->find("baseUrl");
  if (base == section->end() || !base->is_string() || base->get_ref<const std::string&>().empty()) return rows;

  // This pointer and the candidates' entry pointers refer into section instead of copying it, so
  // section must stay unchanged until the rows are built.
  const core::Json* overrides = nullptr;
  if (auto it = section->find("overrides"); it != section->end() && it->is_object()) overrides = &*it;

  // entry is null for a model given as a bare string, which leaves overrides and defaults to
  // decide its settings.
  struct Candidate {
    std::string id;
    const core::Json* entry;
  };
  // "models" goes in before "manualModels", and this order decides which of two equal ids survives
  // below.
  std::vector<Candidate> candidates;
  if (auto models = section->find("models"); models != section->end() && models->is_array()) {
    for (const auto& element : *models) {
      if (element.is_string()) {
        candidates.push_back({element.get<std::string>(), nullptr});
        continue;
      }
      if (!element.is_object()) continue;
      if (auto id = element.find("id"); id != element.end() && id->is_string()) {
        candidates.push_back({id->get<std::string>(), &element});
      }
    }
  }
  if (auto manual = section->find("manualModels"); manual != section->end() && manual->is_array()) {
    for (const auto& element : *manual) {
      if (element.is_string()) candidates.push_back({element.get<std::string>(), nullptr});
    }
  }

  std::set<std::string, std::less<>> seen;
  for (auto& candidate : candidates) {
    // insert() reports false for an id seen before, and the repeat is dropped whole. With "a"
    // first and {"id":"a","context":32000} after it, the 32000 is lost and the context stays 8192.
    if (candidate.id.empty() || !seen.insert(candidate.id).second) continue;
    const core::Json* override_object = nullptr;
    if (overrides != nullptr) {
      // Overrides are looked up by candidate id, so an override for an id in neither list adds no
      // row.
      if (auto it = overrides->find(candidate.id); it != overrides->end()) override_object = &*it;
    }
    const core::Json* reasoning_value = deciding(override_object, candidate.entry, "reasoning");
    // Only a JSON true turns reasoning on. A text or a number counts as false.
    const bool reasoning = reasoning_value != nullptr && reasoning_value->is_boolean() && reasoning_value->get<bool>();

    agents::CatalogModel row;
    row.id = candidate.id;
    row.label = candidate.id;
    row.provider = "openai-compat";
    row.reasoning = reasoning;
    // Set for every custom model without looking at the section, so no setting can turn images off
    // here.
    row.images = true;
    // A model without reasoning still gets one level, Off, so the list is not empty and
    // clamp_level() returns Off for it.
    row.thinking_levels = reasoning ? all_levels() : std::vector<ThinkingLevel>{ThinkingLevel::Off};
    row.context_window = count_or(deciding(override_object, candidate.entry, "context"), 8192);
    row.max_tokens = count_or(deciding(override_object, candidate.entry, "maxTokens"), 4096);
    row.capabilities_known = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Limits, levels and image support come from the card made for the entry, while the id and label
// come from the entry itself.
std::vector<agents::CatalogModel> chatgpt_catalog(std::span<const providers::chatgpt::CatalogEntry> entries) {
  std::vector<agents::CatalogModel> rows;
  for (const auto& entry : entries) {
    // known says whether the card's capabilities are known, and it is passed on in the row
    // unchanged.
    auto [card, known] = providers::chatgpt::engine::catalog_model_card(entry);
    agents::CatalogModel row;
    row.id = entry.slug;
    row.label = entry.display_name;
    row.provider = "chatgpt-subscription";
    row.context_window = card.context_window;
    row.max_tokens = card.max_output_tokens;
    row.thinking_levels = card.thinking_levels;
    // The comparison is with the exact list [Off], so an empty list, or Off together with other
    // levels, counts as reasoning.
    row.reasoning = card.thinking_levels != std::vector<engine::ThinkingLevel>{engine::ThinkingLevel::Off};
    row.images = card.capabilities().supports_images();
    row.capabilities_known = known;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Prices, context window and output limit are left unset. Off and Minimal are not offered, so
// clamp_level() turns a request for either into Low.
std::vector<agents::CatalogModel> claude_cli_catalog() {
  std::vector<agents::CatalogModel> rows;
  for (std::string_view alias : {"opus", "sonnet", "haiku"}) {
    agents::CatalogModel row;
    row.id = std::string(alias);
    row.label = "Claude (" + std::string(alias) + ")";
    row.provider = "claude-cli";
    row.reasoning = true;
    row.images = true;
    row.thinking_levels = {ThinkingLevel::Low, ThinkingLevel::Medium, ThinkingLevel::High, ThinkingLevel::XHigh,
                           ThinkingLevel::Max};
    row.capabilities_known = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The pointer refers into the caller's rows and dangles once they are destroyed or reallocated.
// Both keys are compared because an id alone need not be unique across sources.
const agents::CatalogModel* find_row(std::span<const agents::CatalogModel> rows, std::string_view provider,
                                     std::string_view id) {
  for (const auto& row : rows) {
    if (row.provider == provider && row.id == id) return &row;
  }
  return nullptr;
}

// Distance is the difference between the enum's numeric values, so the result depends on the
// enumerators' order. For Medium with {Low, High} both are 1 away and Low wins.
ThinkingLevel clamp_level(ThinkingLevel requested, std::span<const ThinkingLevel> supported) {
  if (supported.empty()) return ThinkingLevel::Off;
  const int want = static_cast<int>(requested);
  ThinkingLevel best = supported.front();
  // -1 means that no level has been measured yet, so the first one is taken whatever its distance.
  int best_distance = -1;
  for (const ThinkingLevel level : supported) {
    if (level == requested) return level;
    const int distance = std::abs(static_cast<int>(level) - want);
    // Preferring the lower level on a tie makes the result independent of the order of supported.
    if (best_distance < 0 || distance < best_distance || (distance == best_distance && level < best)) {
      best = level;
      best_distance = distance;
    }
  }
  return best;
}

core::Json row_json(const agents::CatalogModel& row) {
  core::Json levels = core::Json::array();
  for (const ThinkingLevel level : row.thinking_levels) levels.push_back(engine::to_string(level));
  // Stays null for a row without prices, so the key is present in the JSON either way.
  core::Json cost = nullptr;
  if (row.prices) {
    cost = {{"input", row.prices->input},
            {"output", row.prices->output},
            {"cacheRead", row.prices->cache_read},
            {"cacheWrite", row.prices->cache_write}};
  }
  core::Json input = row.images ? core::Json::array({"text", "image"}) : core::Json::array({"text"});
  return {
      {"id", row.id},
      {"name", row.label},
      {"provider", row.provider},
      {"reasoning", row.reasoning},
      {"input", std::move(input)},
      {"supportedLevels", std::move(levels)},
      {"cost", std::move(cost)},
      {"contextWindow", row.context_window ? core::Json(*row.context_window) : core::Json(nullptr)},
      {"maxTokens", row.max_tokens ? core::Json(*row.max_tokens) : core::Json(nullptr)},
      {"capabilitiesKnown", row.capabilities_known},
  };
}

// The provider and the reasoning and capabilities_known flags are not carried over. Unset limits
// and prices stay unset in the card.
providers::ModelCard model_card(const agents::CatalogModel& row) {
  providers::ModelCard card(row.id, row.label);
  card.context_window = row.context_window;
  card.max_output_tokens = row.max_tokens;
  card.pricing = row.prices;
  card.input_modalities = {engine::Modality::Text};
  // Text comes first and is present for every model, with Image added after it.
  if (row.images) card.input_modalities.push_back(engine::Modality::Image);
  card.thinking_levels = row.thinking_levels;
  return card;
}

}  // namespace veltrani::api::catalog
