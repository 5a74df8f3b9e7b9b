/*
 * Decides whether an incoming settings value may be stored and words the refusal when it may not.
 * Each validate function returns an empty success or a WriteRejection holding the details of one
 * case, and message() later turns that case into text. Key checks run against two fixed lists,
 * which also supply the "supported" part of the message. The functions keep no state and change
 * nothing, so they can be called in any order.
 */
#include "store/settings/write_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "store/settings/numbers.h"
#include "store/settings/settings.h"

namespace veltrani::store {
namespace {

// The order is visible to users, since the refusal text joins this list as it stands.
constexpr std::array<std::string_view, 6> kToolKeys = {"research", "demo", "visual", "pdf", "scholar", "explain"};
constexpr std::array<std::string_view, 5> kAgentRoles = {"researcher", "demoBuilder", "visualMaker", "extractor",
                                                         "auditor"};

// Exact, case-sensitive comparison. The size is a template parameter so that one function serves
// both lists, which differ in length.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

}  // namespace

// One overload per case of the variant: a new case without its own overload does not compile, so
// no refusal can be left without text.
std::string WriteRejection::message() const {
  struct Visitor {
    std::string operator()(const UnknownToolKey& r) const {
      return fmt::format("unknown tool key {}; supported: {}", core::utf8::debug_quoted(r.key), r.supported);
    }
    std::string operator()(const UnknownAgentRole& r) const {
      return fmt::format("unknown agent role {}; supported: {}", core::utf8::debug_quoted(r.role), r.supported);
    }
    std::string operator()(const BelowFloor& r) const {
      return fmt::format("{} below the floor of {}: {}", r.field, r.floor, r.reason);
    }
    std::string operator()(const SlotWithoutModel&) const {
      return "a settings slot write must carry a model (a thinking level alone cannot run)";
    }
    std::string operator()(const InvalidColor& r) const {
      return fmt::format("invalid color {}: colors are 3- or 6-digit hex", core::utf8::debug_quoted(r.value));
    }
    // The value is printed without quoting because it already is JSON text: the string Chicago
    // arrives with its quotes, the number 3 without.
    std::string operator()(const UnknownCitationStyle& r) const {
      return fmt::format("unknown citation style {}; supported: apa, mla, chicago", r.value);
    }
  };
  return std::visit(Visitor{}, kind_);
}

namespace settings {

std::expected<void, WriteRejection> validate_slot_write(const core::Json& slot) {
  // The object test comes first so that the lookup only runs on an object. A "model" that exists
  // but is no valid reference, such as {"provider":"p"}, is refused just like a missing one.
  if (slot.is_object())
    if (const auto it = slot.find("model"); it != slot.end() && sanitize_model_ref(*it)) return {};
  return std::unexpected(WriteRejection::SlotWithoutModel{});
}

std::expected<void, WriteRejection> validate_color_write(std::string_view text) {
  if (is_color(text)) return {};
  return std::unexpected(WriteRejection::InvalidColor{std::string(text)});
}

// A value that is not an object passes, since it has no keys to object to. With
// {"research":false,"search":true,"web":1} the loop stops at "search" and "web" is never reported.
std::expected<void, WriteRejection> validate_tools_write(const core::Json& tools) {
  if (tools.is_object())
    for (const auto& [key, value] : tools.items())
      if (!listed(kToolKeys, key))
        return std::unexpected(WriteRejection::UnknownToolKey{key, fmt::format("{}", fmt::join(kToolKeys, ", "))});
  return {};
}

// Same pattern as the tools check: the first unknown role ends the loop, and a non-object passes.
std::expected<void, WriteRejection> validate_agent_models_write(const core::Json& models) {
  if (models.is_object())
    for (const auto& [key, value] : models.items())
      if (!listed(kAgentRoles, key))
        return std::unexpected(
            WriteRejection::UnknownAgentRole{key, fmt::format("{}", fmt::join(kAgentRoles, ", "))});
  return {};
}

std::expected<void, WriteRejection> validate_citation_style_write(const core::Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "apa" || s == "mla" || s == "chicago") return {};
  }
  // Text that is not valid UTF-8 cannot be written as JSON; show it quoted.
  auto text = core::dump_compact(value);
  // The empty string stands in when the dump fails on a value that is not itself a string, for
  // example an array holding broken text.
  return std::unexpected(WriteRejection::UnknownCitationStyle{
      text ? *std::move(text)
           : core::utf8::debug_quoted(value.is_string() ? value.get_ref<const std::string&>() : std::string())});
}

// Refuses where sanitize would raise the value: 499 is rejected here, 500 passes.
std::expected<void, WriteRejection> validate_extraction_chunk_write(std::uint64_t tokens) {
  if (tokens >= kExtractionChunkFloor) return {};
  return std::unexpected(WriteRejection::BelowFloor{
      "graph.extractionChunkTokens", kExtractionChunkFloor,
      "every extraction run pays a fixed graph-carrying prompt overhead — sub-floor budgets burn money on "
      "penny-batches"});
}

// The floor itself is allowed: 32000 passes and 31999 is refused with the field name, the floor
// and the reason.
std::expected<void, WriteRejection> validate_compaction_threshold_write(std::uint64_t tokens) {
  if (tokens >= kCompactionThresholdFloor) return {};
  return std::unexpected(WriteRejection::BelowFloor{
      "compaction.thresholdTokens", kCompactionThresholdFloor,
      "compaction keeps a ~20k-token recent tail — smaller budgets would re-summarize the tail every turn"});
}

}  // namespace settings
}  // namespace veltrani::store
