#include "providers/chatgpt/wire.h"

#include <fmt/format.h>

#include "providers/json_text.h"

namespace veltrani::providers::chatgpt::wire {

namespace {

namespace eng = ::veltrani::engine;

void assistant_items(const eng::Message& message, Json& input) {
  std::string text;
  for (const eng::ContentPart& part : message.content) {
    if (const auto* t = std::get_if<eng::TextPart>(&part)) {
      text += t->text;
    } else if (const auto* call = std::get_if<eng::ToolCall>(&part)) {
      Json item = Json::object();
      item["type"] = "function_call";
      item["call_id"] = call->id;
      item["name"] = call->name;
      item["namespace"] = kToolNamespace;
      item["arguments"] = compact(call->arguments);
      input.push_back(std::move(item));
    }
  }
  if (text.empty()) return;
  Json content = Json::array();
  content.push_back(Json{{"type", "output_text"}, {"text", std::move(text)}});
  input.push_back(Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}});
}

std::string tool_output(const eng::ToolResult& result) {
  std::string out;
  bool first = true;
  for (const eng::ToolResultPart& part : result.content) {
    if (!first) out += '\n';
    first = false;
    if (const auto* t = std::get_if<eng::TextPart>(&part))
      out += t->text;
    else
      out += kImageOmitted;
  }
  return out;
}

void user_items(const eng::Message& message, Json& input) {
  Json content = Json::array();
  for (const eng::ContentPart& part : message.content) {
    if (const auto* t = std::get_if<eng::TextPart>(&part)) {
      content.push_back(Json{{"type", "input_text"}, {"text", t->text}});
    } else if (const auto* image = std::get_if<eng::ImagePart>(&part)) {
      content.push_back(
          Json{{"type", "input_image"}, {"image_url", fmt::format("data:{};base64,{}", image->media_type, image->data)}});
    } else if (const auto* result = std::get_if<eng::ToolResult>(&part)) {
      input.push_back(
          Json{{"type", "function_call_output"}, {"call_id", result->tool_call_id}, {"output", tool_output(*result)}});
    }
  }
  if (content.empty()) return;
  input.push_back(Json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
}

// A non-empty string member of an object, else nothing.
std::optional<std::string> delta_text(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("delta");
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t count_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

const Json& child(const Json& object, std::string_view key) {
  static const Json kNull = nullptr;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

ResponsesEvent tool_call_done(const Json& data) {
  const Json& item = child(data, "item");
  if (string_member(item, "type") != "function_call") return Ignored{};
  std::optional<std::string_view> space;
  const Json& ns = child(item, "namespace");
  if (ns.is_string()) space = ns.get_ref<const std::string&>();
  return ToolCallDone{string_member(item, "call_id"), call_name(string_member(item, "name"), space),
                      string_member(item, "arguments")};
}

ResponsesEvent completed(const Json& data) {
  const Json& response = child(data, "response");
  const Json& error = child(response, "error");
  if (!error.is_null()) return StreamFailed{StreamErrorKind::RequestFailed};
  const Json& usage = child(response, "usage");
  return StreamCompleted{count_member(usage, "input_tokens"), count_member(usage, "output_tokens"),
                         count_member(child(usage, "input_tokens_details"), "cached_tokens")};
}

}  // namespace

std::expected<Json, ProviderError> build_payload(std::string_view model, const eng::TurnRequest& request) {
  Json body = Json::object();
  body["model"] = model;
  body["store"] = false;
  body["stream"] = true;
  if (request.system) body["instructions"] = *request.system;
  if (request.thinking && *request.thinking != eng::ThinkingLevel::Off)
    body["reasoning"] = Json{{"effort", eng::to_string(*request.thinking)}};
  Json input = Json::array();
  for (const eng::Message& message : request.messages) {
    if (message.role == eng::Role::Assistant)
      assistant_items(message, input);
    else
      user_items(message, input);
  }
  body["input"] = std::move(input);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const eng::ToolDefinition& def : request.tools) {
      tools.push_back(Json{{"type", "function"},
                           {"name", def.name},
                           {"description", def.description},
                           {"parameters", def.input_schema}});
    }
    Json space = Json{{"type", "namespace"},
                      {"name", kToolNamespace},
                      {"description", "Tools in the Veltrani namespace."},
                      {"tools", std::move(tools)}};
    body["tools"] = Json::array({std::move(space)});
  }
  return body;
}

std::expected<Json, ProviderError> parse_data(std::string_view data) {
  auto value = parse_json_text(data);
  if (!value) return std::unexpected(ProviderError::other("the stream sent malformed data (not JSON)"));
  return std::move(*value);
}

std::expected<ResponsesEvent, ProviderError> parse_stream_event(const SseEvent& event) {
  if (!event.event) return Ignored{};
  const std::string& name = *event.event;
  if (name == "response.incomplete") return StreamFailed{StreamErrorKind::Incomplete};
  if (name == "response.failed" || name == "error") return StreamFailed{StreamErrorKind::RequestFailed};
  const bool text = name == "response.output_text.delta";
  const bool thinking = name == "response.reasoning_summary_text.delta";
  const bool item_done = name == "response.output_item.done";
  const bool done = name == "response.completed";
  if (!text && !thinking && !item_done && !done) return Ignored{};

  auto data = parse_data(event.data);
  if (!data) return std::unexpected(data.error());
  if (text || thinking) {
    auto piece = delta_text(*data);
    if (!piece) return Ignored{};
    if (text) return TextDelta{std::move(*piece)};
    return ThinkingDelta{std::move(*piece)};
  }
  if (item_done) return tool_call_done(*data);
  return completed(*data);
}

std::string call_name(std::string_view name, std::optional<std::string_view> space) {
  if (space && *space != kToolNamespace) return std::string(name);
  for (std::string_view prefix : {std::string_view("Veltrani."), std::string_view("Veltrani__")}) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

}  // namespace veltrani::providers::chatgpt::wire
