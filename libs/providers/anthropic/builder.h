// The assistant message of one Messages API call, assembled from the
// stream's content blocks by their index. Text and thinking parts take their
// place when their blocks start, tool calls when their blocks stop (their
// JSON arguments are only complete then). A thinking block keeps its
// signature, a redacted one its data, so they can go back verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/event.h"
#include "engine/message.h"
#include "providers/anthropic/wire.h"
#include "providers/card.h"
#include "providers/error.h"

namespace veltrani::providers::anthropic {

class MessageBuilder {
 public:
  void apply_usage(const wire::UsagePatch& patch) { patch.apply(usage_); }
  // A delta without a stop reason keeps the stored one.
  void apply_delta(const wire::MessageDelta& delta);

  // An open block under the same index is replaced; a part it created stays.
  void block_start(const wire::BlockStart& start);
  // The event to report for this delta, if the block takes it.
  std::optional<engine::EngineEvent> block_delta(const wire::BlockDelta& delta);
  // Fails when a tool-use block's arguments are not JSON.
  std::expected<void, ProviderError> block_stop(std::uint64_t index);

  // The stop reason at the end of the message.
  std::expected<engine::StopReason, ProviderError> finish() const;

  // The usage with its cost (when the card has prices) and the content so
  // far; a partial message has no stop reason.
  engine::message::AssistantMessage message(const ModelCard& card, std::optional<engine::StopReason> stop) const;

 private:
  struct PartBlock {
    std::size_t position;
  };
  struct ToolUseBlock {
    std::string id;
    std::string name;
    std::string json;
  };
  struct OtherBlock {};
  using OpenBlock = std::variant<PartBlock, ToolUseBlock, OtherBlock>;

  engine::Usage usage_;
  std::vector<engine::ContentPart> content_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, OpenBlock> open_;
  std::size_t tool_calls_ = 0;
};

}  // namespace veltrani::providers::anthropic
