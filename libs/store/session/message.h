// One transcript item of a study session and the content blocks of model
// replies and tool results.
//
// Reading never fails on well-formed JSON. An item is a known message only
// when it has exactly the shape of one (an object with one "role" of "user",
// "assistant", "toolResult" or "custom", every defined key of the right type
// and not repeated, required keys present; null only where a key is
// optional or of any type). Anything else is kept raw and written back as
// it was read. Blocks follow the same rule with "type"; a raw block never
// makes its message raw. Keys a known record does not define go to its
// `extra` object and are written after its own keys.
//
// Every record writes as a JSON value (to_json) or straight as text
// (write_json, for the session file) from one definition of its members, so
// the file's text is always the dump of the value, as is the compact text
// whose length the context estimate measures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"

namespace veltrani::store {

struct KnownBlock {
  struct Text {
    std::string text;
    core::Json extra = core::Json::object();
  };
  // The model's reasoning, stored under "text" like a text block's.
  struct Thinking {
    std::string text;
    core::Json extra = core::Json::object();
  };
  struct ToolCall {
    std::string id;
    std::string name;
    core::Json arguments;  // null when the model gave none
    core::Json extra = core::Json::object();
  };
};

class Block {
 public:
  using Value = std::variant<KnownBlock::Text, KnownBlock::Thinking, KnownBlock::ToolCall, core::Json>;

  explicit Block(Value v) : value_(std::move(v)) {}

  static Block text(std::string text) { return Block(KnownBlock::Text{std::move(text)}); }
  // Checks nothing and mints nothing: the caller supplies the id.
  static Block tool_call(std::string id, std::string name, core::Json arguments) {
    return Block(KnownBlock::ToolCall{std::move(id), std::move(name), std::move(arguments)});
  }

  // Known when the element fits a block shape, else raw.
  static Block from_json(core::Json&& v);
  core::Json to_json() const;
  // to_json()'s value, written without building it.
  void write_json(core::JsonWriter& w) const;

  const KnownBlock::Text* as_text() const { return std::get_if<KnownBlock::Text>(&value_); }
  const KnownBlock::Thinking* as_thinking() const { return std::get_if<KnownBlock::Thinking>(&value_); }
  const KnownBlock::ToolCall* as_tool_call() const { return std::get_if<KnownBlock::ToolCall>(&value_); }
  KnownBlock::ToolCall* as_tool_call() { return std::get_if<KnownBlock::ToolCall>(&value_); }
  const core::Json* as_raw() const { return std::get_if<core::Json>(&value_); }

  const Value& value() const { return value_; }
  Value& value() { return value_; }

 private:
  Value value_;
};

// The quoted passage of a learner message.
struct UserQuote {
  std::string message_id;
  std::string text;
  std::string context;  // empty when the quote gives none
  friend bool operator==(const UserQuote&, const UserQuote&) = default;
};

// "role" "user".
struct UserMessage {
  std::string id;
  std::string content;
  std::optional<std::string> timestamp;
  core::Json extra = core::Json::object();  // "intent", "quote", "attachmentIds" live here

  // "intent" is "explain" and quote() gives a quote.
  bool is_explain() const;
  // The text entries of "attachmentIds", in order; views into this message.
  std::vector<std::string_view> attachment_ids() const;
  // "quote" with non-empty text "messageId" and "text"; context "" unless a text.
  std::optional<UserQuote> quote() const;
};

namespace session {

// "role" "assistant": a model reply.
struct AssistantMessage {
  std::string id;
  std::vector<Block> content;
  std::optional<std::string> timestamp;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<core::Json> usage;  // a CallUsage's JSON form, uninterpreted
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> context_window;
  core::Json extra = core::Json::object();

  // An "errorMessage" (even empty), or "stopReason" exactly "error" or "aborted".
  bool generation_failed() const;
};

}  // namespace session

// "role" "toolResult".
struct ToolResultMessage {
  std::string id;
  std::string tool_call_id;
  std::string tool_name;
  std::vector<Block> content;
  std::optional<core::Json> details;
  bool is_error = false;
  std::optional<std::string> timestamp;
  core::Json extra = core::Json::object();
};

// "role" "custom": a marker the system inserts, of the kind "customType".
struct MarkerMessage {
  std::string id;
  std::string custom_type;
  std::string content;
  bool display = false;
  std::optional<core::Json> details;
  std::optional<std::string> timestamp;
  core::Json extra = core::Json::object();
};

using KnownMessage = std::variant<UserMessage, session::AssistantMessage, ToolResultMessage, MarkerMessage>;

class StoredMessage {
 public:
  using Value = std::variant<UserMessage, session::AssistantMessage, ToolResultMessage, MarkerMessage, core::Json>;

  StoredMessage(UserMessage m) : value_(std::move(m)) {}               // NOLINT: implicit by design
  StoredMessage(session::AssistantMessage m) : value_(std::move(m)) {}  // NOLINT
  StoredMessage(ToolResultMessage m) : value_(std::move(m)) {}         // NOLINT
  StoredMessage(MarkerMessage m) : value_(std::move(m)) {}             // NOLINT
  static StoredMessage raw(core::Json v) { return StoredMessage(Value(std::move(v))); }

  // Never fails: a value that does not fit a known shape is kept raw.
  static StoredMessage from_json(core::Json&& v);
  static StoredMessage from_json(const core::Json& v) { return from_json(core::Json(v)); }
  core::Json to_json() const;
  // to_json()'s value, written without building it.
  void write_json(core::JsonWriter& w) const;
  // The written form without the named top-level keys (a raw item that is
  // an object loses them too); built directly, without writing them first.
  core::Json to_json_without(std::span<const std::string_view> keys) const;

  // A known message's "id"; a raw object's "id" when it is a JSON text.
  std::optional<std::string_view> id() const;

  const UserMessage* user() const { return std::get_if<UserMessage>(&value_); }
  const session::AssistantMessage* assistant() const { return std::get_if<session::AssistantMessage>(&value_); }
  const ToolResultMessage* tool_result() const { return std::get_if<ToolResultMessage>(&value_); }
  const MarkerMessage* marker() const { return std::get_if<MarkerMessage>(&value_); }
  const core::Json* raw() const { return std::get_if<core::Json>(&value_); }
  UserMessage* user() { return std::get_if<UserMessage>(&value_); }
  session::AssistantMessage* assistant() { return std::get_if<session::AssistantMessage>(&value_); }
  ToolResultMessage* tool_result() { return std::get_if<ToolResultMessage>(&value_); }
  MarkerMessage* marker() { return std::get_if<MarkerMessage>(&value_); }

  const Value& value() const { return value_; }

 private:
  explicit StoredMessage(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace veltrani::store
