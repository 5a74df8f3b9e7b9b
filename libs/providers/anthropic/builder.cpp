/*
 * Builds one assistant message from the wire events of a streamed reply. Block events go through
 * open_, which maps a stream index to what that block feeds: a position in content_, a tool call
 * still being gathered, or nothing. A tool call reaches content_ only once its block stops, so
 * message() called earlier leaves it out. Usage and the stop reason are gathered separately, and
 * finish() weighs the stop reason against the number of completed calls, so it belongs after the
 * last block has stopped.
 */
#include "providers/anthropic/builder.h"

#include "providers/json_text.h"

namespace veltrani::providers::anthropic {

using engine::ContentPart;
using engine::TextPart;
using engine::ThinkingPart;

void MessageBuilder::apply_delta(const wire::MessageDelta& delta) {
  delta.usage.apply(usage_);
  if (delta.stop_reason) stop_reason_ = delta.stop_reason;
}

void MessageBuilder::block_start(const wire::BlockStart& start) {
  switch (start.kind) {
    case wire::BlockKind::Text:
      content_.emplace_back(TextPart{});
      // Holds a position, not a pointer, because later parts can make the vector reallocate. Parts
      // are only ever appended, so the position stays right.
      open_.insert_or_assign(start.index, PartBlock{content_.size() - 1});
      break;
    case wire::BlockKind::Thinking:
      content_.emplace_back(ThinkingPart{});
      open_.insert_or_assign(start.index, PartBlock{content_.size() - 1});
      break;
    case wire::BlockKind::RedactedThinking:
      // Nothing to show and nothing streams into it; it is kept only to be
      // handed back on the next call.
      content_.emplace_back(ThinkingPart{"", std::nullopt, start.data});
      open_.insert_or_assign(start.index, OtherBlock{});
      break;
    case wire::BlockKind::ToolUse:
      open_.insert_or_assign(start.index, ToolUseBlock{start.id, start.name, {}});
      break;
    case wire::BlockKind::Other:
      // Even a block that takes nothing is entered: it displaces an older block under this index,
      // whose part would otherwise receive the new block's deltas.
      open_.insert_or_assign(start.index, OtherBlock{});
      break;
  }
}

std::optional<engine::EngineEvent> MessageBuilder::block_delta(const wire::BlockDelta& delta) {
  auto it = open_.find(delta.index);
  if (it == open_.end()) return std::nullopt;
  if (auto* tool = std::get_if<ToolUseBlock>(&it->second)) {
    // Fragments may break anywhere in the JSON, so they are joined unparsed until block_stop.
    if (delta.kind == wire::DeltaKind::InputJson) tool->json += delta.text;
    return std::nullopt;
  }
  const auto* block = std::get_if<PartBlock>(&it->second);
  if (block == nullptr) return std::nullopt;
  ContentPart& part = content_[block->position];
  if (auto* text = std::get_if<TextPart>(&part); text && delta.kind == wire::DeltaKind::Text) {
    text->text += delta.text;
    return engine::event::TextDelta{delta.text};
  }
  if (auto* thinking = std::get_if<ThinkingPart>(&part)) {
    if (delta.kind == wire::DeltaKind::Thinking) {
      thinking->text += delta.text;
      return engine::event::ThinkingDelta{delta.text};
    }
    if (delta.kind == wire::DeltaKind::Signature) {
      // The signature stays absent until a first fragment comes, since part_json sends back a
      // thinking part only if it has one.
      if (!thinking->signature) thinking->signature.emplace();
      *thinking->signature += delta.text;
    }
  }
  return std::nullopt;
}

std::expected<void, ProviderError> MessageBuilder::block_stop(std::uint64_t index) {
  auto it = open_.find(index);
  if (it == open_.end()) return {};
  // Moved out first because erase destroys the entry. The block is therefore closed even when its
  // arguments fail to parse below.
  OpenBlock block = std::move(it->second);
  open_.erase(it);
  auto* tool = std::get_if<ToolUseBlock>(&block);
  if (tool == nullptr) return {};
  engine::Json arguments = engine::Json::object();
  // Empty or blank input means a call without arguments and yields {}, where parsing it would
  // fail.
  if (tool->json.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = parse_json_text(tool->json);
    if (!parsed) return std::unexpected(ProviderError::other("the model produced malformed tool-call arguments"));
    arguments = std::move(*parsed);
  }
  content_.emplace_back(engine::ToolCall{std::move(tool->id), std::move(tool->name), std::move(arguments)});
  ++tool_calls_;
  return {};
}

std::expected<engine::StopReason, ProviderError> MessageBuilder::finish() const {
  auto stop = wire::map_stop_reason(stop_reason_);
  // A mapping error passes through unchanged; only a successful ToolUse is checked against the
  // calls that block_stop completed.
  if (stop && *stop == engine::StopReason::ToolUse && tool_calls_ == 0) {
    return std::unexpected(ProviderError::other("the message ended in tool use but carried no tool calls"));
  }
  return stop;
}

engine::message::AssistantMessage MessageBuilder::message(const ModelCard& card,
                                                          std::optional<engine::StopReason> stop) const {
  engine::message::AssistantMessage out;
  out.usage = usage_;
  out.usage.cost_micros = cost_for_card(usage_, card);
  out.content = content_;
  out.stop_reason = stop;
  return out;
}

}  // namespace veltrani::providers::anthropic
