/*
 * Gathers the works cited in a session transcript. candidates walks the messages and returns
 * pointers to the JSON values that may name a source; session_sources parses them, drops unusable
 * ones and keeps the first of each key. The pointers lead into the record, so it must stay alive
 * and unchanged while they are used.
 */
#include "tools/citation/session_sources.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace veltrani::tools::citation {
namespace {

using core::Json;

// The member `key` of an object, or null.
const Json* member(const Json& object, std::string_view key) {
  // The check comes first so that details of another JSON type count as lacking the key.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The JSON values that may name a source, in transcript order.
std::vector<const Json*> candidates(const store::SessionRecord& record) {
  std::vector<const Json*> out;
  for (const auto& message : record.messages) {
    if (const auto* result = message.tool_result()) {
      if (result->tool_name != "openstax_read" || result->is_error || !result->details) continue;
      if (const auto* source = member(*result->details, "source")) out.push_back(source);
    } else if (const auto* marker = message.marker()) {
      if (marker->custom_type != "subagent-steer" || !marker->details) continue;
      const auto* kind = member(*marker->details, "kind");
      if (!kind || *kind != "research") continue;
      const auto* result = member(*marker->details, "result");
      const auto* cited = result ? member(*result, "citedSources") : nullptr;
      if (!cited || !cited->is_array()) continue;
      for (const auto& source : *cited) out.push_back(&source);
    }
  }
  return out;
}

}  // namespace

std::vector<Source> session_sources(const store::SessionRecord& record) {
  std::vector<Source> sources;
  std::vector<std::string> keys;
  for (const Json* candidate : candidates(record)) {
    auto source = Source::from_json(*candidate);
    // A value that fails to parse is skipped without an error, so one bad entry does not cost the
    // session its other sources.
    if (!source || core::utf8::trim(source->title).empty()) continue;
    auto key = source->key();
    // Keeps the earlier entry whole; fields of a later duplicate are not merged into it.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    sources.push_back(std::move(*source));
  }
  return sources;
}

}  // namespace veltrani::tools::citation
