/*
 * Writes streamed model answers as server-sent event text, gathered in one string per stream
 * object. The messages stream opens with message_start in its constructor and numbers its content
 * blocks from a shared counter, while the chat stream puts a fixed envelope around each choice.
 * Builder calls return the object for chaining. The closing calls append the last events and
 * return a copy of the whole text, so they come last; nothing clears the string afterwards.
 */
#include "fakes/provider_streams.h"

#include <nlohmann/json.hpp>

namespace veltrani::fakes {

using Json = nlohmann::ordered_json;

MessagesStream::MessagesStream(std::uint64_t input_tokens, std::uint64_t cache_read, std::uint64_t cache_write) {
  // These are the counts at the start of the answer; the final output count comes later, from
  // finish().
  Json usage = {{"input_tokens", input_tokens},
                {"cache_creation_input_tokens", cache_write},
                {"cache_read_input_tokens", cache_read},
                {"output_tokens", 1}};
  Json message = {{"id", "msg_fake"}, {"type", "message"},          {"role", "assistant"},
                  {"model", "fake"},  {"content", Json::array()},  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", usage}};
  event("message_start", Json({{"type", "message_start"}, {"message", message}}).dump());
}

// The blank line ends the event. `data` must stay on one line, which dump() without an indent
// ensures by escaping line breaks inside strings.
void MessagesStream::event(std::string_view name, const std::string& data) {
  out_ += "event: ";
  out_ += name;
  out_ += "\ndata: ";
  out_ += data;
  out_ += "\n\n";
}

MessagesStream& MessagesStream::thinking(const std::vector<std::string>& pieces, std::string_view signature) {
  // The index is taken once, so the start, deltas and stop of this block agree, and the next block
  // gets the next number: thinking() followed by text() gives blocks 0 and 1.
  const int i = index_++;
  event("content_block_start",
        Json({{"type", "content_block_start"}, {"index", i},
              {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}})
            .dump());
  for (const auto& p : pieces) {
    event("content_block_delta", Json({{"type", "content_block_delta"}, {"index", i},
                                       {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}})
                                     .dump());
  }
  // The signature comes as a delta of its own after the text, even when `pieces` is empty; the
  // start event carries it only as an empty string.
  event("content_block_delta", Json({{"type", "content_block_delta"}, {"index", i},
                                     {"delta", {{"type", "signature_delta"}, {"signature", signature}}}})
                                   .dump());
  event("content_block_stop", Json({{"type", "content_block_stop"}, {"index", i}}).dump());
  return *this;
}

// The data goes out whole in the start event, so this block has no deltas between start and stop.
MessagesStream& MessagesStream::redacted_thinking(std::string_view data) {
  const int i = index_++;
  event("content_block_start", Json({{"type", "content_block_start"}, {"index", i},
                                     {"content_block", {{"type", "redacted_thinking"}, {"data", data}}}})
                                   .dump());
  event("content_block_stop", Json({{"type", "content_block_stop"}, {"index", i}}).dump());
  return *this;
}

MessagesStream& MessagesStream::text(const std::vector<std::string>& pieces) {
  const int i = index_++;
  event("content_block_start", Json({{"type", "content_block_start"}, {"index", i},
                                     {"content_block", {{"type", "text"}, {"text", ""}}}})
                                   .dump());
  // Each piece is dumped separately, and dump() throws on invalid UTF-8, so a split must not fall
  // inside a multi-byte character.
  for (const auto& p : pieces) {
    event("content_block_delta",
          Json({{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", "text_delta"}, {"text", p}}}})
              .dump());
  }
  event("content_block_stop", Json({{"type", "content_block_stop"}, {"index", i}}).dump());
  return *this;
}

MessagesStream& MessagesStream::tool_use(std::string_view id, std::string_view name,
                                         const std::vector<std::string>& json_pieces) {
  const int i = index_++;
  event("content_block_start",
        Json({{"type", "content_block_start"}, {"index", i},
              {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}})
            .dump());
  // A piece travels as a JSON string, so it need not be valid JSON itself: {"a": and 1} are fine
  // as two pieces, and only their concatenation has to parse. The start event holds an empty
  // object as the input.
  for (const auto& p : json_pieces) {
    event("content_block_delta", Json({{"type", "content_block_delta"}, {"index", i},
                                       {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}})
                                     .dump());
  }
  event("content_block_stop", Json({{"type", "content_block_stop"}, {"index", i}}).dump());
  return *this;
}

// Takes no block index, so a ping between two blocks leaves their numbering unchanged.
MessagesStream& MessagesStream::ping() {
  event("ping", R"({"type": "ping"})");
  return *this;
}

std::string MessagesStream::error(std::string_view type, std::string_view message) {
  event("error", Json({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}).dump());
  return out_;
}

std::string MessagesStream::finish(std::string_view stop_reason, std::uint64_t output_tokens) {
  event("message_delta", Json({{"type", "message_delta"},
                               {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", output_tokens}}}})
                             .dump());
  event("message_stop", R"({"type":"message_stop"})");
  return out_;
}

// `choice_json` is pasted unescaped as the sole element of "choices", so it must be a complete
// JSON object on one line.
void ChatCompletionsStream::chunk(const std::string& choice_json) {
  out_ += R"(data: {"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1765850000,"model":"fake","choices":[)";
  out_ += choice_json;
  out_ += "]}\n\n";
}

ChatCompletionsStream& ChatCompletionsStream::text(std::string_view piece) {
  chunk(Json({{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}).dump());
  return *this;
}

ChatCompletionsStream& ChatCompletionsStream::reasoning(std::string_view piece) {
  chunk(Json({{"index", 0}, {"delta", {{"reasoning_content", piece}}}, {"finish_reason", nullptr}}).dump());
  return *this;
}

ChatCompletionsStream& ChatCompletionsStream::tool_call(int index, std::string_view id, std::string_view name,
                                                        std::string_view arguments) {
  // This index tells parallel tool calls apart; the "index" of 0 in the chunk below is that of the
  // choice. A call can be split: the first fragment gives id and name, later ones repeat the index
  // with both empty and carry only more argument text.
  Json call = {{"index", index}};
  if (!id.empty()) call["id"] = id;
  // The type goes with the id, so a continuing fragment has neither.
  if (!id.empty()) call["type"] = "function";
  Json function = Json::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = arguments;
  call["function"] = function;
  chunk(Json({{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}, {"finish_reason", nullptr}}).dump());
  return *this;
}

std::string ChatCompletionsStream::finish(std::string_view reason, std::uint64_t prompt_tokens,
                                          std::uint64_t completion_tokens, std::uint64_t cached_tokens) {
  chunk(Json({{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}).dump());
  // Cached tokens are reported as a detail of the prompt and not added to the total: the default
  // counts of 10 and 1 give 11.
  Json usage = {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens},
                {"prompt_tokens_details", {{"cached_tokens", cached_tokens}}}};
  // chunk() closes the object right after "choices" and leaves no place for the usage, so the
  // envelope is written out again here; its id and model should stay the same as in chunk().
  out_ += R"(data: {"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1765850000,"model":"fake","choices":[],"usage":)" +
          usage.dump() + "}\n\n";
  out_ += "data: [DONE]\n\n";
  return out_;
}

}  // namespace veltrani::fakes
