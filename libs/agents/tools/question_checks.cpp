// The argument checks of the question tools, beyond what the input schema
// can say. Comparisons are exact and case-sensitive; trimming is of Unicode
// white space.
#include <algorithm>

#include <fmt/format.h>

#include "agents/tools/question.h"
#include "core/utf8.h"

namespace veltrani::agents {
namespace {

using core::Json;

bool is_key(std::string_view text, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), text) != keys.end();
}

}  // namespace

// Rows are judged in order against the keys gathered so far. Options that are not an array give no
// keys and no error here, so a caller that requires rows has to report that itself.
std::vector<std::string> validate_options(const core::Json& options, std::vector<std::string>& errors) {
  std::vector<std::string> keys;
  if (!options.is_array()) return keys;
  std::size_t i = 0;
  for (const auto& row : options) {
    ++i;
    std::string_view label = trimmed_text(row, "label");
    if (label.empty()) {
      errors.push_back(fmt::format("option {} has an empty label", i));
      // The empty key holds the row's place, so keys stay in step with rows. Blank rows skip the
      // duplicate check and are not reported a second time.
      keys.emplace_back();
      continue;
    }
    std::string_view value = trimmed_text(row, "value");
    std::string key(value.empty() ? label : value);
    // Only a repeat is reported, not the first use: three rows with key `k` give two errors.
    if (is_key(key, keys)) errors.push_back(fmt::format("options must be distinct: `{}` resolves twice", key));
    keys.push_back(std::move(key));
  }
  return keys;
}

void validate_node_id(const TurnScope& scope, const core::Json& args, std::vector<std::string>& errors) {
  std::string_view id = trimmed_text(args, "nodeId");
  auto tree = scope.tree();
  if (!tree) {
    errors.emplace_back(
        "no plan map exists yet — call the plan tool to author the plan before posing node-tagged checks");
    return;
  }
  if (tree->has_node(id)) return;
  auto ids = tree->node_ids();
  // The membership test above covers the whole plan; only the message is cut to five ids.
  if (ids.size() > 5) ids.resize(5);
  errors.push_back(fmt::format("nodeId `{}` matches no node of the current plan; valid ids include {} — copy one exactly",
                               id, fmt::join(ids, ", ")));
}

std::string strip_wrapping_quotes(std::string_view s) {
  // Without the size test a lone quote, front and back at once, would be cut to empty text.
  if (s.size() > 1 && s.front() == s.back() && (s.front() == '\'' || s.front() == '"')) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::vector<std::string> coerce_correct_answer(const core::Json& value, const std::vector<std::string>& keys) {
  std::vector<std::string> raw;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (e.is_string()) raw.push_back(e.get<std::string>());
    }
  } else if (value.is_string()) {
    std::string_view t = core::utf8::trim(value.get_ref<const std::string&>());
    bool parsed = false;
    // A key such as `[x]` is taken as it stands before any JSON reading. A text such as `[a, b]`,
    // which does not parse, stays one answer.
    if (!is_key(t, keys) && t.starts_with('[')) {
      if (auto doc = core::parse_json(t); doc && doc->is_array()) {
        parsed = true;
        for (const auto& e : *doc) {
          if (e.is_string()) raw.push_back(e.get<std::string>());
        }
      }
    }
    if (!parsed) raw.emplace_back(t);
  } else if (!value.is_null() && !value.is_discarded()) {
    raw.push_back(core::dump_compact(value).value_or(std::string()));
  }

  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string t(core::utf8::trim(r));
    // The key test comes before the stripping so that a key `'q'` keeps its quotes. The second
    // trim removes space inside them: `' C '` becomes `C`.
    if (!is_key(t, keys)) t = std::string(core::utf8::trim(strip_wrapping_quotes(t)));
    // An empty-label row has the empty key; an empty answer still names nothing.
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace veltrani::agents
