// Event streams as the model providers write them, for the scripted server:
// the Messages API's named events (message_start, content_block_start /
// delta / stop, ping, message_delta, message_stop, error) and the chat
// completions' "chat.completion.chunk" data lines ending in "[DONE]". Each
// builder call appends whole events; the text of a block can be split into
// several deltas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::fakes {

class MessagesStream {
 public:
  explicit MessagesStream(std::uint64_t input_tokens = 10, std::uint64_t cache_read = 0, std::uint64_t cache_write = 0);

  MessagesStream& thinking(const std::vector<std::string>& pieces, std::string_view signature);
  MessagesStream& redacted_thinking(std::string_view data);
  MessagesStream& text(const std::vector<std::string>& pieces);
  MessagesStream& tool_use(std::string_view id, std::string_view name, const std::vector<std::string>& json_pieces);
  MessagesStream& ping();
  // An "error" event (an overload, say) in place of the rest.
  std::string error(std::string_view type, std::string_view message);
  // message_delta with the stop reason and the output tokens, message_stop.
  std::string finish(std::string_view stop_reason, std::uint64_t output_tokens = 1);

 private:
  void event(std::string_view name, const std::string& data);
  std::string out_;
  int index_ = 0;
};

class ChatCompletionsStream {
 public:
  ChatCompletionsStream& text(std::string_view piece);
  ChatCompletionsStream& reasoning(std::string_view piece);
  // One fragment of tool call `index`; empty id and name are left out.
  ChatCompletionsStream& tool_call(int index, std::string_view id, std::string_view name, std::string_view arguments);
  // The finish chunk, the usage-only chunk and "[DONE]".
  std::string finish(std::string_view reason, std::uint64_t prompt_tokens = 10, std::uint64_t completion_tokens = 1,
                     std::uint64_t cached_tokens = 0);

 private:
  void chunk(const std::string& choice_json);
  std::string out_;
};

}  // namespace veltrani::fakes
