// The extractor: the model turn of a batch that reads source text and
// reports its propositions and argument chains in one call of its only
// tool, `submit`. Here are everything it is shown (the system prompt with
// its chat or notes tail, the tool) and everything that decides whether its
// report is accepted (validation into findings and chains, with the
// cleaning of relations, topics and attributions). Pure; never fails: what
// is wrong with the model's arguments becomes problem texts.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine/tool.h"
#include "store/graph/merge.h"
#include "store/graph/model.h"

namespace veltrani::agents::extraction {

// The accepted `submit` of the extractor, in submission order.
struct ExtractorFindings {
  std::vector<store::Finding> propositions;
  std::vector<store::FindingChain> chains;
};

using PassageIds = std::optional<std::set<std::string>>;

namespace extractor {

// The shared text, "\n\n---\n\n", then the chat tail (with passage ids) or
// the notes tail.
std::string extractor_prompt(const PassageIds& passage_ids);

// The `submit` tool; with passage ids its propositions carry a required
// "messageId".
engine::ToolDefinition submit_def(const PassageIds& passage_ids);

// The findings, or every problem in the order found (one rejects the call).
// Chains may name the accepted propositions of this call and `known_ids`.
std::expected<ExtractorFindings, std::vector<std::string>> validate_submit(const core::Json& args,
                                                                          const PassageIds& passage_ids,
                                                                          const std::set<std::string>& known_ids);

// Absent or null reads as entails; a string is compared without spaces,
// hyphens and underscores, in lower case. Otherwise the text the problem
// quotes: the string as given, or the value's compact JSON.
std::expected<store::Relation, std::string> read_relation(const core::Json* value);

// Quotes dropped, at most three words and 24 characters, first letter upper
// case; none when nothing is left.
std::optional<std::string> sanitize_topic(std::string_view text);

// White space collapsed, quotes and brackets trimmed, then the map's own
// cleaning (80 characters); none when nothing is left.
std::optional<std::string> sanitize_attribution(std::string_view text);

}  // namespace extractor
}  // namespace veltrani::agents::extraction
