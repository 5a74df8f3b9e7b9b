#include "providers/chatgpt/turn_builder.h"

#include <string>

#include "providers/json_text.h"

namespace veltrani::providers::chatgpt {

namespace eng = ::veltrani::engine;

void TurnBuilder::push_text(std::string_view text) {
  if (!text_index_) {
    text_index_ = parts_.size();
    parts_.emplace_back(eng::TextPart{});
  }
  std::get<eng::TextPart>(parts_[*text_index_]).text.append(text);
}

void TurnBuilder::push_thinking(std::string_view text) {
  if (!thinking_index_) {
    thinking_index_ = parts_.size();
    parts_.emplace_back(eng::ThinkingPart{});
  }
  std::get<eng::ThinkingPart>(parts_[*thinking_index_]).text.append(text);
}

std::expected<void, ProviderError> TurnBuilder::push_tool_call(std::string_view call_id, std::string_view name,
                                                               std::string_view arguments) {
  eng::Json value = eng::Json::object();
  if (arguments.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) {
    auto parsed = parse_json_text(arguments);
    if (!parsed) return std::unexpected(ProviderError::other("the model produced malformed tool-call arguments"));
    value = std::move(*parsed);
  }
  tool_call_ = true;
  parts_.emplace_back(eng::ToolCall{std::string(call_id), std::string(name), std::move(value)});
  return {};
}

}  // namespace veltrani::providers::chatgpt
