// The assistant message of one chat-completions call, assembled from the
// streamed chunks: at most one text part and one thinking part (each placed
// where its first piece arrived) and the tool calls, assembled by index
// from their fragments and appended at the end in ascending index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"
#include "engine/message.h"
#include "providers/card.h"
#include "providers/error.h"
#include "providers/openai/wire.h"

namespace veltrani::providers::openai {

struct ToolAcc {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

class ChunkBuilder {
 public:
  void push_text(std::string_view text);
  void push_thinking(std::string_view text);
  void push_tool_delta(const wire::ToolDelta& delta);

  // Applies a chunk and gives the deltas to report, in order (text first).
  std::vector<engine::EngineEvent> apply(wire::Chunk chunk);

  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  bool has_tool_calls() const { return !tools_.empty(); }

  // The usage as the provider last reported it, with its cost when the card
  // has prices. Cache writes are not reported by this protocol: always 0.
  engine::Usage usage(const ModelCard& card) const;

  // The message streamed so far without its tool calls, for a failure.
  engine::message::AssistantMessage partial(const ModelCard& card) const;

  // The finished message. Fails when a tool call's arguments are not JSON.
  std::expected<engine::message::AssistantMessage, ProviderError> into_message(const ModelCard& card,
                                                                               engine::StopReason stop) &&;

 private:
  std::optional<std::size_t> text_part_;
  std::optional<std::size_t> thinking_part_;
  std::vector<engine::ContentPart> content_;
  std::optional<std::string> finish_reason_;
  std::map<std::uint64_t, ToolAcc> tools_;
  wire::ChunkUsage usage_;
};

// The stop reason of the finished stream; a tool-call stop without any tool
// call is an error.
std::expected<engine::StopReason, ProviderError> finishing(const ChunkBuilder& builder);

}  // namespace veltrani::providers::openai
