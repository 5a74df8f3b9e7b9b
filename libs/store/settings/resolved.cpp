/*
 * Turns stored settings JSON into a ResolvedSettings by starting from the defaults and overwriting
 * single fields. Each read_* helper looks up a member path through `at` and assigns only when the
 * value is there and passes that helper's test; otherwise the default stands and nothing is
 * reported. The reads fill separate fields, so their order does not matter.
 */
#include "store/settings/resolved.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "store/settings/numbers.h"

namespace veltrani::store::settings {
namespace {

using core::Json;

// Follows the member path; null when a member is missing or a parent is not
// an object.
const Json* at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = &root;
  for (const std::string_view key : path) {
    // Checked before each step, not after the last, so the final value may have any type. For
    // {"graph": 5} and the path graph, enabled, the first step reaches 5 and the second stops here
    // with null.
    if (!v->is_object()) return nullptr;
    const auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

void read_bool(bool& field, const Json& root, std::initializer_list<std::string_view> path) {
  if (const Json* v = at(root, path); v != nullptr && v->is_boolean()) field = v->get<bool>();
}

void read_text(std::optional<std::string>& field, const Json& root, std::initializer_list<std::string_view> path) {
  if (const Json* v = at(root, path); v != nullptr && v->is_string()) field = v->get<std::string>();
}

// Has no type test: whatever is found is copied, so the consumer has to check the shape itself.
void read_raw(std::optional<Json>& field, const Json& root, std::initializer_list<std::string_view> path) {
  if (const Json* v = at(root, path)) field = *v;
}

// A number out of range is pulled to the nearer bound, but a value that is no integer leaves the
// default. For the font size, 30 gives 24 and -5 gives 12, while 18.0 or "18" keeps 16.
void read_clamped(std::int64_t& field, const Json& root, std::initializer_list<std::string_view> path,
                  std::int64_t lo, std::int64_t hi) {
  if (const Json* v = at(root, path))
    if (const auto n = signed_integer(*v)) field = std::clamp(*n, lo, hi);
}

// Raises small values and sets no upper limit. For the chunk size, 100 gives 500 and 9000 stays
// 9000; -1 is rejected, so the default 4096 stays rather than the floor.
void read_floored(std::uint64_t& field, const Json& root, std::initializer_list<std::string_view> path,
                  std::uint64_t floor) {
  if (const Json* v = at(root, path))
    if (const auto n = non_negative_integer(*v)) field = std::max(*n, floor);
}

}  // namespace

ResolvedSettings resolve(const std::optional<Json>& settings) {
  ResolvedSettings r;
  if (!settings) return r;
  const Json& s = *settings;

  read_raw(r.strong_slot, s, {"models", "strong"});
  read_raw(r.cheap_slot, s, {"models", "cheap"});
  read_raw(r.vision_slot, s, {"models", "vision"});
  read_bool(r.student_fallback, s, {"models", "studentFallback"});
  // Anything but an object is ignored, so agent_models is an object in every result and can be
  // searched without a type check.
  if (const Json* v = at(s, {"agent", "models"}); v != nullptr && v->is_object()) r.agent_models = *v;

  read_bool(r.tool_research, s, {"agent", "tools", "research"});
  read_bool(r.tool_demo, s, {"agent", "tools", "demo"});
  read_bool(r.tool_visual, s, {"agent", "tools", "visual"});
  read_bool(r.tool_pdf, s, {"agent", "tools", "pdf"});
  read_bool(r.tool_scholar, s, {"agent", "tools", "scholar"});
  read_bool(r.tool_explain, s, {"agent", "tools", "explain"});
  read_bool(r.graph_tools_enabled, s, {"agent", "graphTools", "enabled"});
  read_bool(r.remote_reader_enabled, s, {"agent", "remoteReader", "enabled"});
  if (const Json* v = at(s, {"agent", "citationStyle"}); v != nullptr && v->is_string()) {
    const auto& style = v->get_ref<const std::string&>();
    // Exact, case-sensitive match: "APA" or an unlisted style leaves the default "apa".
    if (style == "apa" || style == "mla" || style == "chicago") r.citation_style = style;
  }

  if (const Json* v = at(s, {"appearance", "mode"}); v != nullptr && v->is_string())
    r.appearance_mode = v->get<std::string>();
  read_text(r.background_color, s, {"appearance", "background"});
  read_text(r.font_family, s, {"appearance", "fontFamily"});
  read_clamped(r.prose_font_size, s, {"appearance", "proseFontSize"}, 12, 24);
  read_bool(r.session_name_serif, s, {"appearance", "sessionNameSerif"});
  read_clamped(r.heading_weight, s, {"appearance", "mdRendering", "headingWeight"}, 100, 900);
  read_text(r.bold_color, s, {"appearance", "mdRendering", "boldColor"});
  read_text(r.italic_color, s, {"appearance", "mdRendering", "italicColor"});

  read_bool(r.graph_enabled, s, {"graph", "enabled"});
  read_bool(r.graph_rendering, s, {"graph", "rendering"});
  read_floored(r.extraction_chunk_tokens, s, {"graph", "extractionChunkTokens"}, kExtractionChunkFloor);
  read_floored(r.compaction_threshold_tokens, s, {"compaction", "thresholdTokens"}, kCompactionThresholdFloor);

  read_raw(r.custom_provider, s, {"customProvider"});
  return r;
}

}  // namespace veltrani::store::settings
