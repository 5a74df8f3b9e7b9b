/*
 * Translates between the engine's types and the JSON of the chat-completions protocol. Outgoing,
 * `build_request_body` lays out model, messages and tools; incoming, `parse_event` sorts one event
 * into an end marker, an error or a chunk. Absent or mistyped optional fields count as missing,
 * not as failures. Finish reasons and error bodies are mapped to the engine's stop reasons and
 * failure kinds. No state is kept between events: joining the fragments is the caller's work.
 */
#include "providers/openai/wire.h"

#include <cctype>

#include <fmt/format.h>

#include "providers/json_text.h"

namespace veltrani::providers::openai::wire {
namespace {

using engine::FailureKind;

// Negative numbers, fractions and non-numbers give nothing, so a `-1` cannot wrap around into a
// huge unsigned count.
std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Yields a shared null for a missing key or a value that is not an object, so lookups can be
// chained without checks. Otherwise the reference points into `obj` and is valid only as long as
// that is.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Treats an empty string like an absent one. Empty content thus causes no delta, and an empty id
// or name in a later fragment does not erase the one already stored.
std::optional<std::string> non_empty_string(const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

std::string_view effort_word(engine::ThinkingLevel level) {
  using engine::ThinkingLevel;
  switch (level) {
    case ThinkingLevel::Minimal: return "minimal";
    case ThinkingLevel::Low: return "low";
    case ThinkingLevel::Medium: return "medium";
    // The levels above High have no word of their own here and are sent as `high`.
    case ThinkingLevel::High:
    case ThinkingLevel::XHigh:
    case ThinkingLevel::Max: return "high";
    case ThinkingLevel::Off: break;
  }
  return "";
}

// Text parts are joined without a separator and calls are gathered in one array; other parts, such
// as thinking, are not sent back. A message with neither text nor calls adds nothing.
void append_assistant(const engine::Message& message, Json& out) {
  std::string text;
  bool has_text = false;
  Json calls = Json::array();
  for (const auto& part : message.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      text += t->text;
      has_text = true;
    } else if (const auto* c = std::get_if<engine::ToolCall>(&part)) {
      Json function = Json::object();
      function["name"] = c->name;
      // The protocol carries arguments as a string holding JSON text, not as a nested object.
      function["arguments"] = compact(c->arguments);
      Json call = Json::object();
      call["id"] = c->id;
      call["type"] = "function";
      call["function"] = std::move(function);
      calls.push_back(std::move(call));
    }
  }
  if (!has_text && calls.empty()) return;
  Json m = Json::object();
  m["role"] = "assistant";
  // Depends on whether a text part exists, not on its length: an empty part gives an empty string,
  // a message of calls alone gives null.
  m["content"] = has_text ? Json(std::move(text)) : Json(nullptr);
  if (!calls.empty()) m["tool_calls"] = std::move(calls);
  out.push_back(std::move(m));
}

// Each tool result becomes a `tool` message of its own, pushed at once, while text and images are
// gathered into one `user` message pushed last. Results therefore come first, even when text
// precedes them in the input, and stay right behind the assistant message whose calls they answer.
// On failure, results already pushed remain in `out`, which the caller discards.
std::expected<void, ProviderError> append_user(const engine::Message& message, Json& out) {
  Json items = Json::array();
  for (const auto& part : message.content) {
    if (const auto* r = std::get_if<engine::ToolResult>(&part)) {
      std::string text;
      bool first = true;
      for (const auto& rp : r->content) {
        const auto* t = std::get_if<engine::TextPart>(&rp);
        if (t == nullptr) {
          return std::unexpected(ProviderError(
              FailureKind::Rejected,
              "a tool result contains an image, which this OpenAI-compatible endpoint's protocol cannot carry"));
        }
        // A flag instead of a test for empty text: parts "" and "b" give a newline followed by
        // "b", so an empty first part still counts.
        if (!first) text += '\n';
        text += t->text;
        first = false;
      }
      Json m = Json::object();
      m["role"] = "tool";
      m["tool_call_id"] = r->tool_call_id;
      m["content"] = std::move(text);
      out.push_back(std::move(m));
    } else if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      items.push_back(Json::object({{"type", "text"}, {"text", t->text}}));
    } else if (const auto* img = std::get_if<engine::ImagePart>(&part)) {
      Json url = Json::object({{"url", fmt::format("data:{};base64,{}", img->media_type, img->data)}});
      items.push_back(Json::object({{"type", "image_url"}, {"image_url", std::move(url)}}));
    }
  }
  // A message made up only of tool results needs no user message after them.
  if (items.empty()) return {};
  Json m = Json::object();
  m["role"] = "user";
  // One text part alone goes as a plain string; several parts or an image need the array form.
  if (items.size() == 1 && items[0]["type"] == "text") {
    m["content"] = items[0]["text"];
  } else {
    m["content"] = std::move(items);
  }
  out.push_back(std::move(m));
  return {};
}

}  // namespace

std::expected<Json, ProviderError> build_request_body(const ModelCard& card, const engine::TurnRequest& request) {
  Json body = Json::object();
  body["model"] = card.id;
  body["stream"] = true;
  // Asks for token counts in the stream, which the protocol leaves out of streamed replies unless
  // requested.
  body["stream_options"] = Json::object({{"include_usage", true}});
  if (card.max_output_tokens) body["max_tokens"] = *card.max_output_tokens;
  Json messages = Json::array();
  if (request.system) messages.push_back(Json::object({{"role", "system"}, {"content", *request.system}}));
  for (const auto& message : request.messages) {
    if (message.role == engine::Role::Assistant) {
      append_assistant(message, messages);
    } else if (auto ok = append_user(message, messages); !ok) {
      return std::unexpected(ok.error());
    }
  }
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& def : request.tools) {
      Json function = Json::object();
      function["name"] = def.name;
      function["description"] = def.description;
      function["parameters"] = def.input_schema;
      tools.push_back(Json::object({{"type", "function"}, {"function", std::move(function)}}));
    }
    body["tools"] = std::move(tools);
  }
  // Unset and Off both leave the field out, so the empty word for Off is not sent.
  if (request.thinking && *request.thinking != engine::ThinkingLevel::Off) {
    body["reasoning_effort"] = effort_word(*request.thinking);
  }
  return body;
}

std::expected<ParsedEvent, ProviderError> parse_event(const SseEvent& event) {
  std::string_view data = event.data;
  while (!data.empty() && std::isspace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.remove_suffix(1);
  // Tested before parsing, since the marker is not valid JSON. The trimming above lets it match
  // with whitespace around it.
  if (data == "[DONE]") return End{};
  auto parsed = parse_json_text(data);
  if (!parsed) return std::unexpected(ProviderError::other("the stream sent malformed data (not JSON)"));
  const Json& v = *parsed;
  // An error member takes precedence over any choices in the same event. No HTTP status applies
  // here, hence `false` and 0.
  if (v.is_object() && v.contains("error")) return ErrorEvent{classify_error_value(v["error"], false, 0)};

  Chunk chunk;
  const Json& choices = member_or_null(v, "choices");
  if (choices.is_array() && !choices.empty()) {
    const Json& choice = choices[0];
    const Json& delta = member_or_null(choice, "delta");
    if (delta.is_object()) {
      chunk.text = non_empty_string(member_or_null(delta, "content"));
      // The presence of `reasoning_content` decides, not its value: if it is there but null,
      // `reasoning` is not consulted.
      if (delta.contains("reasoning_content")) {
        chunk.thinking = non_empty_string(delta["reasoning_content"]);
      } else {
        chunk.thinking = non_empty_string(member_or_null(delta, "reasoning"));
      }
      const Json& calls = member_or_null(delta, "tool_calls");
      if (calls.is_array()) {
        std::uint64_t position = 0;
        for (const Json& call : calls) {
          ToolDelta td;
          // Without a usable index the place in this array counts, so two unnumbered calls become
          // 0 and 1. The builder joins fragments by this number.
          td.index = non_negative(member_or_null(call, "index")).value_or(position);
          td.id = non_empty_string(member_or_null(call, "id"));
          const Json& function = member_or_null(call, "function");
          td.name = non_empty_string(member_or_null(function, "name"));
          const Json& args = member_or_null(function, "arguments");
          if (args.is_string()) td.arguments = args.get<std::string>();
          chunk.tool_deltas.push_back(std::move(td));
          ++position;
        }
      }
    }
    // Read outside the delta check, so a closing choice without a delta still delivers its reason.
    const Json& finish = member_or_null(choice, "finish_reason");
    if (finish.is_string()) chunk.finish_reason = finish.get<std::string>();
  }
  // Independent of `choices`, because the usage event may come with that array empty.
  const Json& usage = member_or_null(v, "usage");
  if (usage.is_object()) {
    ChunkUsage u;
    u.prompt_tokens = non_negative(member_or_null(usage, "prompt_tokens")).value_or(0);
    u.completion_tokens = non_negative(member_or_null(usage, "completion_tokens")).value_or(0);
    u.cached_tokens =
        non_negative(member_or_null(member_or_null(usage, "prompt_tokens_details"), "cached_tokens")).value_or(0);
    chunk.usage = u;
  }
  return chunk;
}

std::expected<engine::StopReason, ProviderError> map_finish_reason(const std::optional<std::string>& reason) {
  // No reason at all means that the stream broke off or ended early, so it is a failure even if
  // text arrived.
  if (!reason) return std::unexpected(ProviderError::other("the stream ended without a finished message"));
  const std::string& r = *reason;
  if (r == "stop") return engine::StopReason::Stop;
  if (r == "length") return engine::StopReason::Length;
  if (r == "tool_calls" || r == "function_call") return engine::StopReason::ToolUse;
  if (r == "content_filter") return std::unexpected(ProviderError::other("the endpoint filtered the response content"));
  return std::unexpected(
      ProviderError::other(fmt::format("the message ended with an unrecognized finish reason: {}", r)));
}

ProviderError classify_http_error(int status, std::string_view body) {
  auto parsed = parse_json_text(body);
  // Stays null when the body is not JSON, such as an HTML error page; the status alone then
  // decides the kind and the detail reads "no detail provided".
  Json error;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end()) error = *it;
  }
  return classify_error_value(error, true, status);
}

ProviderError classify_error_value(const Json& error, bool from_http, int status) {
  const Json& msg = member_or_null(error, "message");
  const std::string detail = msg.is_string() ? msg.get<std::string>() : "no detail provided";
  const Json& code = member_or_null(error, "code");
  // Checked before the status, so an exhausted quota reported with a 401 counts as a rate limit
  // and not as a bad key.
  if (code.is_string() && code.get_ref<const std::string&>() == "insufficient_quota") {
    return {FailureKind::RateLimited, "the endpoint's rate limit hit: " + detail};
  }
  if (!from_http) return {FailureKind::Other, "the endpoint reported an error: " + detail};
  if (status == 401 || status == 403) return {FailureKind::Auth, "the endpoint rejected the API key: " + detail};
  if (status == 429) return {FailureKind::RateLimited, "the endpoint's rate limit hit: " + detail};
  if (status >= 500 && status <= 599) {
    return {FailureKind::ServerError, "the endpoint is unavailable or overloaded: " + detail};
  }
  // With 401, 403, 429 and the 5xx range handled above, this takes what lies outside 4xx, such as
  // a 304. The remaining 4xx codes, such as 400 or 404, fall through to a rejected request.
  if (status < 400 || status > 499) {
    return {FailureKind::Other, fmt::format("the endpoint request failed (HTTP {}): {}", status, detail)};
  }
  return {FailureKind::Rejected, "the endpoint rejected the request: " + detail};
}

// Puts name, description and parameters directly on the tool, whereas `build_request_body` nests
// them under `function`. An empty list gives an empty array.
Json flat_tool_definitions(const std::vector<engine::ToolDefinition>& defs) {
  Json out = Json::array();
  for (const auto& def : defs) {
    Json tool = Json::object();
    tool["type"] = "function";
    tool["name"] = def.name;
    tool["description"] = def.description;
    tool["parameters"] = def.input_schema;
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace veltrani::providers::openai::wire
