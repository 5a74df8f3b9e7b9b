// The typed view of the settings with every default filled in, built fresh
// by each `settings::resolve`. Defaults live here, not in the file: a
// default-constructed value is the view of no settings at all.
//
// The model slots, the role map and the custom provider stay raw JSON; the
// model catalog and the turn's slot resolution interpret them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace veltrani::store {

struct ResolvedSettings {
  std::optional<core::Json> strong_slot;
  std::optional<core::Json> cheap_slot;
  std::optional<core::Json> vision_slot;
  bool student_fallback = true;
  core::Json agent_models = core::Json::object();
  bool tool_research = true;
  bool tool_demo = true;
  bool tool_visual = true;
  bool tool_pdf = true;
  bool tool_scholar = true;
  bool tool_explain = false;
  bool graph_tools_enabled = true;
  bool remote_reader_enabled = false;
  std::string citation_style = "apa";
  std::string appearance_mode = "dark";
  std::optional<std::string> background_color;
  std::optional<std::string> font_family;
  std::int64_t prose_font_size = 16;
  bool session_name_serif = true;
  std::int64_t heading_weight = 900;
  std::optional<std::string> bold_color;
  std::optional<std::string> italic_color;
  bool graph_enabled = true;
  bool graph_rendering = true;
  std::uint64_t extraction_chunk_tokens = 4096;
  std::uint64_t compaction_threshold_tokens = 150000;
  std::optional<core::Json> custom_provider;

  friend bool operator==(const ResolvedSettings&, const ResolvedSettings&) = default;
};

namespace settings {

// Fills each field from its member path when the stored value passes the
// field's rule (the same clamps and floors as sanitising); absent settings
// give the defaults. Never fails.
ResolvedSettings resolve(const std::optional<core::Json>& settings);

}  // namespace settings
}  // namespace veltrani::store
