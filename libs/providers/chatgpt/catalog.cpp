/*
 * Reads one model object of the account's list into a CatalogEntry. `from_catalog_json` first
 * checks the fields that identify a model and gives up on the whole object if one is unfit; it
 * then asks the three `oauth` parsers for the optional facts, where an absent result costs just
 * that fact. Lookups by key go through `member`, which treats a missing key and a value that is
 * not an object alike. Nothing is kept between calls.
 */
#include "providers/chatgpt/catalog.h"

#include <algorithm>

namespace veltrani::providers::chatgpt {

namespace {

using ::veltrani::engine::ThinkingLevel;

const core::Json* member(const core::Json& object, std::string_view key) {
  // Callers may pass a value of whatever JSON type, such as a bare string from the levels array.
  // The pointer returned points into `object` and must not outlive it.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer (never a floating-point number) that is not negative.
std::optional<std::uint64_t> whole_number(const core::Json* value) {
  // Null is accepted so that the result of `member` can be passed straight in.
  if (value == nullptr) return std::nullopt;
  // Unsigned is tried first because a value above the signed 64-bit maximum, such as
  // 18446744073709551615, would not survive being read as signed.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<CatalogEntry> CatalogEntry::from_catalog_json(const core::Json& value) {
  const core::Json* visibility = member(value, "visibility");
  // `get_ref` needs the value to be a string already, so the type test has to come before it.
  if (visibility == nullptr || !visibility->is_string() || visibility->get_ref<const std::string&>() != "list")
    return std::nullopt;
  const core::Json* slug = member(value, "slug");
  if (slug == nullptr || !slug->is_string() || slug->get_ref<const std::string&>().empty()) return std::nullopt;
  const core::Json* name = member(value, "display_name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return CatalogEntry{slug->get<std::string>(), name->get<std::string>(), oauth::parse_context_window(value),
                      oauth::parse_image_input(value), oauth::parse_thinking_levels(value)};
}

namespace oauth {

std::optional<std::uint64_t> parse_context_window(const core::Json& model) {
  constexpr std::uint64_t kMax = 9'007'199'254'740'991ULL;  // 2^53 - 1
  auto window = whole_number(member(model, "context_window"));
  if (!window || *window < 1 || *window > kMax) return std::nullopt;
  // A percent that is missing, not whole or outside 1 to 100 is ignored and the window stays
  // unscaled. For example, 200001 at 50 percent gives 10000050 / 100 = 100000, while 101 percent
  // leaves 200001.
  auto percent = whole_number(member(model, "effective_context_window_percent"));
  // window < 2^53 and percent <= 100: the product stays far below 2^64.
  if (percent && *percent >= 1 && *percent <= 100) *window = *window * *percent / 100;
  // Rounding down can reach zero: a window of 1 at 50 percent is 50 / 100 = 0.
  if (*window == 0) return std::nullopt;
  return window;
}

std::optional<bool> parse_image_input(const core::Json& model) {
  const core::Json* kinds = member(model, "input_modalities");
  if (kinds == nullptr || !kinds->is_array()) return std::nullopt;
  // An empty array gives false, a definite no, unlike the absent result above, which means
  // unknown. The match is case-sensitive.
  return std::ranges::any_of(*kinds, [](const core::Json& k) {
    return k.is_string() && k.get_ref<const std::string&>() == "image";
  });
}

std::optional<std::vector<ThinkingLevel>> parse_thinking_levels(const core::Json& model) {
  const core::Json* levels = member(model, "supported_reasoning_levels");
  if (levels == nullptr || !levels->is_array()) return std::nullopt;
  // This must be settled before the loop: an array that is not empty but holds no known word also
  // leaves `out` empty, and that means unknown, not Off.
  if (levels->empty()) return std::vector<ThinkingLevel>{ThinkingLevel::Off};
  std::vector<ThinkingLevel> out;
  for (const core::Json& element : *levels) {
    const core::Json* word = member(element, "effort");
    // A string under "effort" comes first, then the element itself if it is a string. Something
    // like {"effort":3} is neither and is skipped.
    if (word == nullptr || !word->is_string()) word = element.is_string() ? &element : nullptr;
    if (word == nullptr) continue;
    if (auto level = effort_level(word->get_ref<const std::string&>())) out.push_back(*level);
  }
  // `std::unique` drops only neighbouring repeats, so the sort has to come first: high, low, high
  // becomes low, high, high and then low, high.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ThinkingLevel> effort_level(std::string_view word) {
  if (word == "minimal") return ThinkingLevel::Minimal;
  if (word == "low") return ThinkingLevel::Low;
  if (word == "medium") return ThinkingLevel::Medium;
  if (word == "high") return ThinkingLevel::High;
  if (word == "xhigh") return ThinkingLevel::XHigh;
  if (word == "max") return ThinkingLevel::Max;
  return std::nullopt;
}

}  // namespace oauth
}  // namespace veltrani::providers::chatgpt
