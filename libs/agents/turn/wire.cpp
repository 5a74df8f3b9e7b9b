/*
 * Converts a session into the engine's messages along two routes that share their helpers:
 * to_engine_messages reads projected JSON, and EngineConversation reads stored messages through
 * the projector's views. put_view picks a converter for each view; the converters gather parts and
 * end in put_user_text, put_assistant or put_result, which decide whether a message is added,
 * skipped or merged. Those helpers serve both list types, which keeps the routes to the same
 * rules. A rule changed in put_json's part readers has to be matched in put_reply and
 * put_result_message, which handle typed blocks themselves.
 */
#include "agents/turn/wire.h"

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace veltrani::agents::turn::wire {
namespace {

using core::Json;
using engine::ContentPart;
using engine::Message;
using engine::Role;
using store::projection::View;

// The member's text when it is a JSON string, else "".
std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The view points into the element's own string, so it is good only while the element lives
// unchanged.
std::string_view type_of(const Json& element) {
  const Json* t = member(element, "type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

// keys is the whole JSON element on one route and the stored block's extra object on the other; a
// value that isn't a string leaves its field unset.
engine::ThinkingPart thinking(std::string text, const Json& keys) {
  engine::ThinkingPart part{std::move(text)};
  if (const Json* s = member(keys, "signature"); s && s->is_string()) part.signature = s->get<std::string>();
  if (const Json* r = member(keys, "redactedData"); r && r->is_string()) part.redacted_data = r->get<std::string>();
  return part;
}

// The two kinds of list the conversion writes to.
void put(std::vector<Message>& out, Message m) { out.push_back(std::move(m)); }
void put(engine::MessageList& out, Message m) { out.push_back(std::move(m)); }

// The last message can take more results only if it holds nothing else. The empty check matters:
// the loop alone would accept a message with no parts.
bool takes_results(const Message& last) {
  if (last.role != Role::User || last.content.empty()) return false;
  for (const ContentPart& p : last.content) {
    if (!std::holds_alternative<engine::ToolResult>(p)) return false;
  }
  return true;
}

// For calls c1 and c2, the first result opens a user message and the second joins it; a learner
// text in between would make the second open a new one.
void put_result(std::vector<Message>& out, engine::ToolResult result) {
  if (!out.empty() && takes_results(out.back())) {
    out.back().content.emplace_back(std::move(result));
  } else {
    out.push_back(Message{Role::User, {std::move(result)}});
  }
}

void put_result(engine::MessageList& out, engine::ToolResult result) {
  if (!out.empty() && takes_results(out.back())) {
    // Extends a copy and swaps it in, because lists copied from an earlier update share this
    // message and must not see it grow.
    Message merged = out.back();
    merged.content.emplace_back(std::move(result));
    out.replace_back(std::move(merged));
  } else {
    out.push_back(Message{Role::User, {std::move(result)}});
  }
}

template <typename List>
void put_user_text(List& out, std::string text) {
  if (blank(text)) return;
  put(out, Message{Role::User, {engine::TextPart{std::move(text)}}});
}

template <typename List>
void put_assistant(List& out, std::vector<ContentPart> parts) {
  if (!parts.empty()) put(out, Message{Role::Assistant, std::move(parts)});
}

// A tool result's content element given as JSON.
void result_part_from_json(const Json& element, std::vector<engine::ToolResultPart>& parts) {
  const std::string_view type = type_of(element);
  if (type == "image") {
    const Json* media = member(element, "mediaType");
    // A missing or mistyped media type counts as image/png, and missing data as an empty string;
    // the image part is added in either case.
    parts.push_back(engine::ImagePart{media && media->is_string() ? media->get<std::string>() : "image/png",
                                      text_field(element, "dataBase64")});
  } else if (type == "text") {
    std::string text = text_field(element, "text");
    if (!blank(text)) parts.push_back(engine::TextPart{std::move(text)});
  }
}

// A reply's content element given as JSON.
void reply_part_from_json(const Json& element, std::vector<ContentPart>& parts) {
  const std::string_view type = type_of(element);
  if (type == "text") {
    std::string text = text_field(element, "text");
    if (!blank(text)) parts.push_back(engine::TextPart{std::move(text)});
  } else if (type == "thinking") {
    // Kept even when its text is empty, since a redacted block can carry its content in
    // redactedData alone.
    parts.push_back(thinking(text_field(element, "text"), element));
  } else if (type == "toolCall") {
    const Json* args = member(element, "arguments");
    parts.push_back(
        engine::ToolCall{text_field(element, "id"), text_field(element, "name"), args ? *args : Json(nullptr)});
  }
}

template <typename List>
void put_json(List& out, const Json& m) {
  const Json* role_value = member(m, "role");
  if (role_value == nullptr || !role_value->is_string()) return;
  const std::string& role = role_value->get_ref<const std::string&>();
  const Json* content = member(m, "content");
  if (role == "toolResult") {
    engine::ToolResult result{text_field(m, "toolCallId"), text_field(m, "toolName"), {}, false};
    if (content && content->is_array()) {
      for (const Json& e : *content) result_part_from_json(e, result.content);
    }
    if (const Json* e = member(m, "isError"); e && e->is_boolean()) result.is_error = e->get<bool>();
    // Sent even with no content, unlike a user or assistant message, so that its call still has an
    // answer.
    put_result(out, std::move(result));
  } else if (role == "user") {
    // Only string content counts here; an array reads as empty, and the message is skipped.
    put_user_text(out, text_field(m, "content"));
  } else if (role == "assistant") {
    std::vector<ContentPart> parts;
    if (content && content->is_array()) {
      for (const Json& e : *content) reply_part_from_json(e, parts);
    }
    put_assistant(out, std::move(parts));
  }
}

void put_result_message(engine::MessageList& out, const store::ToolResultMessage& r) {
  engine::ToolResult result{r.tool_call_id, r.tool_name, {}, r.is_error};
  for (const store::Block& b : r.content) {
    if (const auto* t = b.as_text()) {
      if (!blank(t->text)) result.content.push_back(engine::TextPart{t->text});
    } else if (const Json* raw = b.as_raw()) {
      result_part_from_json(*raw, result.content);
    }
  }
  put_result(out, std::move(result));
}

void put_reply(engine::MessageList& out, const store::session::AssistantMessage& reply) {
  std::vector<ContentPart> parts;
  parts.reserve(reply.content.size());
  for (const store::Block& b : reply.content) {
    if (const auto* t = b.as_text()) {
      if (!blank(t->text)) parts.push_back(engine::TextPart{t->text});
    } else if (const auto* th = b.as_thinking()) {
      parts.push_back(thinking(th->text, th->extra));
    } else if (const auto* call = b.as_tool_call()) {
      parts.push_back(engine::ToolCall{call->id, call->name, call->arguments});
    } else if (const Json* raw = b.as_raw()) {
      reply_part_from_json(*raw, parts);
    }
  }
  put_assistant(out, std::move(parts));
}

void put_view(engine::MessageList& out, const store::SessionRecord& record, const View& view) {
  const store::StoredMessage& m = record.messages[view.index];
  switch (view.kind) {
    case View::Kind::Spoken:
      put_user_text(out, m.marker()->content);
      return;
    case View::Kind::Learner:
      put_user_text(out, view.text ? *view.text : m.user()->content);
      return;
    case View::Kind::Interrupted: {
      // The view's block is an index into the reply's content and must name a tool-call block
      // there.
      const auto& call = *m.assistant()->content[view.block].as_tool_call();
      // A fixed text takes the place of the call's result. It goes through put_result, so it
      // merges with the results beside it.
      put_result(out, engine::ToolResult{call.id, call.name,
                                         {engine::TextPart{std::string(store::projection::kInterrupted)}}, false});
      return;
    }
    case View::Kind::Whole:
      break;
  }
  if (const auto* r = m.tool_result()) {
    put_result_message(out, *r);
  } else if (const auto* reply = m.assistant()) {
    put_reply(out, *reply);
  } else if (const Json* raw = m.raw()) {
    put_json(out, *raw);
  }
}

}  // namespace

std::vector<Message> to_engine_messages(const std::vector<Json>& projected) {
  std::vector<Message> out;
  out.reserve(projected.size());
  for (const Json& m : projected) put_json(out, m);
  return out;
}

const engine::MessageList& EngineConversation::update(const store::SessionRecord& record) {
  const std::size_t kept = projector_.update(record);
  // Fewer views kept than converted means that converted ones no longer hold, so everything is
  // converted again. The list can't simply be cut back to kept, because views and messages don't
  // match one to one: merged results share a message, and blank texts have none. With 5 converted,
  // a kept of 3 restarts at view 0, while a kept of 5 goes on at view 5.
  if (kept < converted_) {
    messages_.clear();
    converted_ = 0;
  }
  const auto& views = projector_.views();
  // An upper bound, as a view adds at most one message.
  messages_.reserve(views.size());
  for (std::size_t i = converted_; i < views.size(); ++i) put_view(messages_, record, views[i]);
  converted_ = views.size();
  return messages_;
}

}  // namespace veltrani::agents::turn::wire
