/*
 * Folds parsed stream chunks into one assistant message. Text and reasoning go into content parts
 * and come back from `apply` as deltas to report, while tool-call fragments, finish reason and
 * usage are stored silently. When the stream is over, `finishing` judges the stored reason; then
 * `into_message` consumes the builder or `partial` copies what it holds. A caller that may need
 * both has to take `partial` first.
 */
#include "providers/openai/builder.h"

#include <fmt/format.h>

#include "providers/json_text.h"

namespace veltrani::providers::openai {

void ChunkBuilder::push_text(std::string_view text) {
  if (!text_part_) {
    content_.emplace_back(engine::TextPart{});
    // An index stays valid when a later part makes the vector reallocate; a pointer would not.
    text_part_ = content_.size() - 1;
  }
  std::get<engine::TextPart>(content_[*text_part_]).text += text;
}

void ChunkBuilder::push_thinking(std::string_view text) {
  if (!thinking_part_) {
    content_.emplace_back(engine::ThinkingPart{});
    thinking_part_ = content_.size() - 1;
  }
  std::get<engine::ThinkingPart>(content_[*thinking_part_]).text += text;
}

void ChunkBuilder::push_tool_delta(const wire::ToolDelta& delta) {
  ToolAcc& acc = tools_[delta.index];
  if (delta.id) acc.id = delta.id;
  if (delta.name) acc.name = delta.name;
  acc.arguments += delta.arguments;
}

std::vector<engine::EngineEvent> ChunkBuilder::apply(wire::Chunk chunk) {
  std::vector<engine::EngineEvent> events;
  if (chunk.text) {
    // Append before the move: the event takes over the string, so the other order would add a
    // moved-from text to the message.
    push_text(*chunk.text);
    events.emplace_back(engine::event::TextDelta{std::move(*chunk.text)});
  }
  if (chunk.thinking) {
    push_thinking(*chunk.thinking);
    events.emplace_back(engine::event::ThinkingDelta{std::move(*chunk.thinking)});
  }
  for (const auto& delta : chunk.tool_deltas) push_tool_delta(delta);
  if (chunk.finish_reason) finish_reason_ = std::move(chunk.finish_reason);
  // Each report replaces the one before; counts are not summed.
  if (chunk.usage) usage_ = *chunk.usage;
  return events;
}

engine::Usage ChunkBuilder::usage(const ModelCard& card) const {
  engine::Usage u;
  u.input_tokens = usage_.prompt_tokens;
  u.output_tokens = usage_.completion_tokens;
  u.cache_read_tokens = usage_.cached_tokens;
  u.cache_write_tokens = 0;
  u.cost_micros = cost_for_card(u, card);
  return u;
}

engine::message::AssistantMessage ChunkBuilder::partial(const ModelCard& card) const {
  return engine::message::AssistantMessage{usage(card), content_, std::nullopt};
}

std::expected<engine::message::AssistantMessage, ProviderError> ChunkBuilder::into_message(const ModelCard& card,
                                                                                         engine::StopReason stop) && {
  engine::message::AssistantMessage out{usage(card), std::move(content_), stop};
  for (auto& [index, acc] : tools_) {
    engine::Json arguments = engine::Json::object();
    // Blank arguments stand for a call without parameters and become `{}` instead of a parse
    // failure.
    if (acc.arguments.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto parsed = parse_json_text(acc.arguments);
      // By now `content_` has been moved out, so the builder cannot give a partial message after
      // this failure.
      if (!parsed) return std::unexpected(ProviderError::other("the model produced malformed tool-call arguments"));
      arguments = std::move(*parsed);
    }
    // A call at index 3 that got no id becomes `call_3`.
    out.content.emplace_back(engine::ToolCall{acc.id.value_or(fmt::format("call_{}", index)),
                                              acc.name.value_or(""), std::move(arguments)});
  }
  return out;
}

std::expected<engine::StopReason, ProviderError> finishing(const ChunkBuilder& builder) {
  auto stop = wire::map_finish_reason(builder.finish_reason());
  if (stop && *stop == engine::StopReason::ToolUse && !builder.has_tool_calls()) {
    return std::unexpected(ProviderError::other("the message ended in tool calls but carried none"));
  }
  return stop;
}

}  // namespace veltrani::providers::openai
