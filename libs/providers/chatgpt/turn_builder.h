// The assistant message of one ChatGPT turn while it streams. All answer
// text lands in one text part and all reasoning in one thinking part, each
// at the place where its first piece arrived, so text split around a tool
// call still reads as one answer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/message.h"
#include "providers/error.h"

namespace veltrani::providers::chatgpt {

class TurnBuilder {
 public:
  void push_text(std::string_view text);
  void push_thinking(std::string_view text);
  // Blank arguments become {}; others must be one JSON value, else "the
  // model produced malformed tool-call arguments".
  std::expected<void, ProviderError> push_tool_call(std::string_view call_id, std::string_view name,
                                                    std::string_view arguments);

  ::veltrani::engine::Usage usage;
  const std::vector<::veltrani::engine::ContentPart>& parts() const { return parts_; }
  std::vector<::veltrani::engine::ContentPart> take_parts() { return std::move(parts_); }
  bool saw_tool_call() const { return tool_call_; }

 private:
  std::optional<std::size_t> text_index_;
  std::optional<std::size_t> thinking_index_;
  std::vector<::veltrani::engine::ContentPart> parts_;
  bool tool_call_ = false;
};

}  // namespace veltrani::providers::chatgpt
