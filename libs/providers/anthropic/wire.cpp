/*
 * Translates between the engine's types and the JSON of the Messages API. Outgoing,
 * build_request_body turns each message into blocks through message_json and part_json, leaving
 * out whatever has no form on the wire. Incoming, parse_event turns one stream event into a typed
 * WireEvent, and missing or mistyped fields fall back to defaults instead of failing. Errors from
 * the stream and from HTTP answers meet in classify_error_value, which goes by the error's type
 * first and by the status only when the type is unknown.
 */
#include "providers/anthropic/wire.h"

#include <fmt/format.h>

#include "providers/json_text.h"

namespace veltrani::providers::anthropic::wire {
namespace {

using engine::FailureKind;

// Negative, fractional and non-numeric values count as absent: 7 gives 7, while -1 and "7" give
// nothing. For usage this means a bad counter leaves the stored one alone instead of resetting it
// to zero.
std::optional<std::uint64_t> counter(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Takes non-negative values that are held as signed integers; the sign is checked before the
  // cast, which would turn -1 into a huge count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A missing or malformed index counts as block 0.
std::uint64_t block_index(const Json& obj) { return counter(obj, "index").value_or(0); }

// An absent key, a value of another type and a non-object all give an empty string, so callers
// can't tell these from a string that is really empty.
std::string string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into obj, or to one shared null, so lookups can be nested without checking
// each level. The result is valid only while obj lives, so don't pass a temporary.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

Json image_block(const engine::ImagePart& image) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = image.media_type;
  source["data"] = image.data;
  Json block = Json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

Json text_block(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

std::string_view effort_word(engine::ThinkingLevel level) {
  using engine::ThinkingLevel;
  switch (level) {
    case ThinkingLevel::Minimal:
    case ThinkingLevel::Low: return "low";
    case ThinkingLevel::Medium: return "medium";
    case ThinkingLevel::High: return "high";
    case ThinkingLevel::XHigh: return "xhigh";
    case ThinkingLevel::Max: return "max";
    // build_request_body rules Off out before calling this, so the empty word below never reaches
    // a request.
    case ThinkingLevel::Off: break;
  }
  return "";
}

}  // namespace

// A usage value that is missing or not an object gives a patch with no counters, and applying that
// changes nothing.
UsagePatch UsagePatch::from_value(const Json& usage) {
  if (!usage.is_object()) return {};
  return UsagePatch{counter(usage, "input_tokens"), counter(usage, "output_tokens"),
                    counter(usage, "cache_read_input_tokens"), counter(usage, "cache_creation_input_tokens")};
}

void UsagePatch::apply(engine::Usage& usage) const {
  if (input_tokens) usage.input_tokens = *input_tokens;
  if (output_tokens) usage.output_tokens = *output_tokens;
  if (cache_read_tokens) usage.cache_read_tokens = *cache_read_tokens;
  if (cache_write_tokens) usage.cache_write_tokens = *cache_write_tokens;
}

std::optional<Json> part_json(const engine::ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::optional<Json> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, engine::TextPart>) {
          return text_block(p.text);
        } else if constexpr (std::is_same_v<T, engine::ThinkingPart>) {
          Json block = Json::object();
          // Tested before the signature: MessageBuilder creates redacted parts without one, so the
          // check below would drop them.
          if (p.redacted_data) {
            block["type"] = "redacted_thinking";
            block["data"] = *p.redacted_data;
            return block;
          }
          if (!p.signature) return std::nullopt;
          block["type"] = "thinking";
          block["thinking"] = p.text;
          block["signature"] = *p.signature;
          return block;
        } else if constexpr (std::is_same_v<T, engine::ImagePart>) {
          return image_block(p);
        } else if constexpr (std::is_same_v<T, engine::ToolCall>) {
          Json block = Json::object();
          block["type"] = "tool_use";
          block["id"] = p.id;
          block["name"] = p.name;
          block["input"] = p.arguments;
          return block;
        } else {
          // This branch takes the remaining part type, a tool result, whose own content becomes a
          // nested array of blocks. A new part type would also land here unless it gets a branch
          // of its own.
          Json content = Json::array();
          for (const auto& rp : p.content) {
            if (const auto* t = std::get_if<engine::TextPart>(&rp)) {
              content.push_back(text_block(t->text));
            } else {
              // Whatever is not text has to be an image here; std::get throws on any other
              // alternative.
              content.push_back(image_block(std::get<engine::ImagePart>(rp)));
            }
          }
          Json block = Json::object();
          block["type"] = "tool_result";
          block["tool_use_id"] = p.tool_call_id;
          block["is_error"] = p.is_error;
          block["content"] = std::move(content);
          return block;
        }
      },
      part);
}

// Parts keep their order, and those without a wire form are skipped. An assistant message holding
// only unsigned thinking therefore gives nothing, and build_request_body leaves it out instead of
// sending an empty content array.
std::optional<Json> message_json(const engine::Message& message) {
  Json blocks = Json::array();
  for (const auto& part : message.content) {
    if (auto block = part_json(part)) blocks.push_back(std::move(*block));
  }
  if (blocks.empty()) return std::nullopt;
  Json out = Json::object();
  // Every role other than User is sent as assistant.
  out["role"] = message.role == engine::Role::User ? "user" : "assistant";
  out["content"] = std::move(blocks);
  return out;
}

Json build_request_body(const ModelCard& card, const engine::TurnRequest& request) {
  Json body = Json::object();
  body["model"] = card.id;
  body["max_tokens"] = card.max_output_tokens.value_or(8192);
  body["stream"] = true;
  if (request.system) body["system"] = *request.system;
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    if (auto m = message_json(message)) messages.push_back(std::move(*m));
  }
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) body["tools"] = engine::to_json(request.tools);
  // An unset level and Off both leave out the two reasoning keys; any other level sets them
  // together.
  if (request.thinking && *request.thinking != engine::ThinkingLevel::Off) {
    body["thinking"] = Json::object({{"type", "adaptive"}});
    body["output_config"] = Json::object({{"effort", effort_word(*request.thinking)}});
  }
  return body;
}

// Fails only when the data is not JSON. JSON that is not an object has an empty type and comes out
// as Ignored, as does an event type not listed here.
std::expected<WireEvent, ProviderError> parse_event(const SseEvent& event) {
  auto parsed = parse_json_text(event.data);
  if (!parsed) return std::unexpected(ProviderError::other("the stream sent malformed data (not JSON)"));
  // The references taken below point into parsed, so every returned event copies its strings out.
  const Json& v = *parsed;
  const std::string type = string_at(v, "type");
  if (type == "message_start") {
    return MessageStart{UsagePatch::from_value(member_or_null(member_or_null(v, "message"), "usage"))};
  }
  if (type == "message_delta") {
    MessageDelta delta;
    const Json& reason = member_or_null(member_or_null(v, "delta"), "stop_reason");
    // A null or absent reason leaves the field unset, which the builder reads as "keep the stored
    // one".
    if (reason.is_string()) delta.stop_reason = reason.get<std::string>();
    delta.usage = UsagePatch::from_value(member_or_null(v, "usage"));
    return delta;
  }
  if (type == "content_block_start") {
    const Json& block = member_or_null(v, "content_block");
    const std::string kind = string_at(block, "type");
    // An unlisted block type keeps the default kind Other, so the builder still tracks its index
    // and drops its deltas.
    BlockStart start;
    start.index = block_index(v);
    if (kind == "text") {
      start.kind = BlockKind::Text;
    } else if (kind == "thinking") {
      start.kind = BlockKind::Thinking;
    } else if (kind == "redacted_thinking") {
      start.kind = BlockKind::RedactedThinking;
      start.data = string_at(block, "data");
    } else if (kind == "tool_use") {
      start.kind = BlockKind::ToolUse;
      start.id = string_at(block, "id");
      start.name = string_at(block, "name");
    }
    return start;
  }
  if (type == "content_block_delta") {
    const Json& delta = member_or_null(v, "delta");
    const std::string kind = string_at(delta, "type");
    // An unlisted delta type stays Other with empty text, which block_delta ignores. A known type
    // whose text is missing keeps its kind, so a text_delta without text is still reported, as an
    // empty delta.
    BlockDelta out;
    out.index = block_index(v);
    if (kind == "text_delta") {
      out.kind = DeltaKind::Text, out.text = string_at(delta, "text");
    } else if (kind == "thinking_delta") {
      out.kind = DeltaKind::Thinking, out.text = string_at(delta, "thinking");
    } else if (kind == "signature_delta") {
      out.kind = DeltaKind::Signature, out.text = string_at(delta, "signature");
    } else if (kind == "input_json_delta") {
      out.kind = DeltaKind::InputJson, out.text = string_at(delta, "partial_json");
    }
    return out;
  }
  if (type == "content_block_stop") return BlockStop{block_index(v)};
  if (type == "message_stop") return MessageStop{};
  // An error inside the stream has no HTTP status of its own; with from_http false the 0 is never
  // read.
  if (type == "error") return ErrorEvent{classify_error_value(member_or_null(v, "error"), false, 0)};
  return Ignored{};
}

// A refusal, a missing reason and an unknown one are all errors, so a reason this list doesn't
// know can't pass for a normal end. The unknown word is put in the message.
std::expected<engine::StopReason, ProviderError> map_stop_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::unexpected(ProviderError::other("the message ended with no stop reason"));
  const std::string& r = *reason;
  // Once mapped, these three can no longer be told apart by the caller.
  if (r == "end_turn" || r == "pause_turn" || r == "stop_sequence") return engine::StopReason::Stop;
  if (r == "max_tokens") return engine::StopReason::Length;
  if (r == "tool_use") return engine::StopReason::ToolUse;
  if (r == "refusal") return std::unexpected(ProviderError::other("the model refused this request"));
  return std::unexpected(ProviderError::other(fmt::format("the message ended with an unrecognized stop reason: {}", r)));
}

ProviderError classify_http_error(int status, std::string_view body) {
  auto parsed = parse_json_text(body);
  // Stays null when the body is not JSON, not an object or has no "error". The status then
  // decides: a 502 with an HTML page becomes ServerError with "no detail provided".
  Json error;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end()) error = *it;
  }
  return classify_error_value(error, true, status);
}

// A known type outranks the status: rate_limit_error sent with status 400 is still RateLimited.
ProviderError classify_error_value(const Json& error, bool from_http, int status) {
  const std::string type = string_at(error, "type");
  const Json& msg = member_or_null(error, "message");
  // Only a missing or non-string message gets the placeholder; an empty string is kept as it is.
  const std::string detail = msg.is_string() ? msg.get<std::string>() : "no detail provided";
  if (type == "authentication_error" || type == "permission_error") {
    return {FailureKind::Auth, "Anthropic rejected the API key: " + detail};
  }
  if (type == "rate_limit_error") return {FailureKind::RateLimited, "Anthropic rate limit hit: " + detail};
  if (type == "api_error") return {FailureKind::ServerError, "Anthropic hit an internal error: " + detail};
  if (type == "overloaded_error") {
    // The one known type whose detail is left out of the message.
    return {FailureKind::ServerError, "Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly"};
  }
  if (type == "invalid_request_error" || type == "not_found_error" || type == "request_too_large") {
    return {FailureKind::Rejected, "Anthropic rejected the request: " + detail};
  }
  // Without a status there is nothing more to go by, so an unknown type in the stream ends as
  // Other.
  if (!from_http) return {FailureKind::Other, "Anthropic request failed: " + detail};
  FailureKind kind = FailureKind::Other;
  // 401, 403 and 429 have to be tested before the general 4xx range, which would make them
  // Rejected. So 404 gives Rejected and 503 ServerError, while a status outside 400 to 599, such
  // as 302, stays Other.
  if (status == 401 || status == 403) {
    kind = FailureKind::Auth;
  } else if (status == 429) {
    kind = FailureKind::RateLimited;
  } else if (status >= 500 && status <= 599) {
    kind = FailureKind::ServerError;
  } else if (status >= 400 && status <= 499) {
    kind = FailureKind::Rejected;
  }
  return {kind, fmt::format("Anthropic request failed (HTTP {}): {}", status, detail)};
}

}  // namespace veltrani::providers::anthropic::wire
