/*
 * Turns JSON documents into typed transcript messages and content blocks, and writes them back.
 * Reading tries the known shapes through JsonSource, moving strings and values out of the
 * document, and falls back to holding the whole value raw. Writing visits the stored variant and
 * runs one emit function per record type against either a value builder or a text writer, which
 * keeps both outputs in step. The remaining methods interpret fields on demand, such as the quote
 * kept in a learner message's extra object.
 */
#include "store/session/message.h"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "store/session/emit.h"
#include "store/session/json_util.h"
#include "store/session/message_read.h"
#include "store/session/message_shape.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::Field;
using detail::members;
using detail::put;

// Objects, and numbers that is_count refuses, end as Other. The kinds must agree with those of
// kind_of in message_dom.cpp, or the two readers would judge the same item differently.
detail::Kind kind_of(const Json& v) {
  using detail::Kind;
  if (v.is_null()) return Kind::Null;
  if (v.is_string()) return Kind::Text;
  if (v.is_array()) return Kind::Array;
  if (v.is_boolean()) return Kind::Bool;
  if (detail::is_count(v)) return Kind::Count;
  return Kind::Other;
}

// Items read from a JSON document, moving what they keep out of it
// (message_read.h).
struct JsonSource {
  // A tag that is present but not a string is passed on without a value, so that single_tag can
  // tell it from a text.
  std::optional<std::string_view> tag(const Json& v, std::string_view key) {
    return detail::single_tag(members(v), key, [](const auto& m) {
      return std::pair{std::string_view(m.first),
                       m.second.is_string() ? std::optional(detail::str(m.second)) : std::nullopt};
    });
  }
  // Only looks at the members. from_json relies on this: when the shape does not fit, it still
  // needs the whole value to keep it raw.
  bool fits(const Json& v, std::string_view tag, std::span<const Field> fields) {
    return detail::fits(members(v), fields, [&](const auto& m) {
      return std::pair{detail::member_index(fields, tag, m.first), kind_of(m.second)};
    });
  }
  template <typename F>
  void take_members(Json& v, std::string_view tag, std::span<const Field> fields, Json& extra, F&& on_field) {
    for (auto& [k, val] : members(v)) {
      const int i = detail::member_index(fields, tag, k);
      // The tag is not stored, because the record's type implies it and the emit functions write
      // it as a constant.
      if (i == detail::kTag) continue;
      if (i == detail::kOther) {
        detail::put_unique(extra, k, std::move(val));
        continue;
      }
      // The callback gets a mutable reference, so the readers below can move the value out instead
      // of copying it.
      on_field(i, val);
    }
  }

  // get_ref throws when the value is not a string, so the member's kind must have been checked
  // before. The document is left with a moved-from string.
  std::string text(Json& v) { return std::move(v.get_ref<std::string&>()); }
  std::optional<std::string> opt_text(Json& v) {
    // Null has to be caught first, since text() would throw on it.
    if (v.is_null()) return std::nullopt;
    return text(v);
  }
  // Keeps a null as a JSON null, whereas opt_any turns it into an unset optional.
  Json any(Json& v) { return std::move(v); }
  std::optional<Json> opt_any(Json& v) {
    if (v.is_null()) return std::nullopt;
    return std::move(v);
  }
  bool boolean(const Json& v) { return v.get<bool>(); }
  std::optional<std::uint64_t> opt_count(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return detail::count_of(v);
  }
  std::vector<Block> blocks(Json& v) {
    std::vector<Block> out;
    auto& arr = v.get_ref<Json::array_t&>();
    out.reserve(arr.size());
    // An element that fits no block shape becomes a raw Block, so the result has as many entries
    // as the array, in the same order.
    for (Json& b : arr) out.push_back(Block::from_json(std::move(b)));
    return out;
  }
};

}  // namespace

Block Block::from_json(Json&& v) {
  if (!v.is_object()) return Block(std::move(v));
  JsonSource src;
  // Filled by the callback once a shape fits. It is an optional because Block has no default
  // constructor.
  std::optional<Block> known;
  if (detail::known_block(src, v, [&](auto&& b) { known.emplace(Block::Value(std::move(b))); })) return std::move(*known);
  return Block(std::move(v));
}

namespace {

// The members of a known block, in order (emit.h).
template <typename Out>
void emit_block(const KnownBlock::Text& b, Out& o) {
  o.text("type", "text");
  o.text("text", b.text);
  o.extra(b.extra);
}

template <typename Out>
void emit_block(const KnownBlock::Thinking& b, Out& o) {
  o.text("type", "thinking");
  o.text("text", b.text);
  o.extra(b.extra);
}

template <typename Out>
void emit_block(const KnownBlock::ToolCall& b, Out& o) {
  o.text("type", "toolCall");
  o.text("id", b.id);
  o.text("name", b.name);
  // Written even when null, unlike a message's "usage" or "details", which present() filters.
  o.value("arguments", b.arguments);
  o.extra(b.extra);
}

}  // namespace

Json Block::to_json() const {
  return std::visit(
      [](const auto& b) -> Json {
        // The raw case must be split off at compile time, as emit_block has no overload for Json.
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Json>) {
          return b;
        } else {
          return detail::DocumentObject::build([&](auto& o) { emit_block(b, o); });
        }
      },
      value_);
}

void Block::write_json(core::JsonWriter& w) const {
  std::visit(
      [&](const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Json>) {
          w.value(b);
        } else {
          // Runs the same emit_block as to_json, so a member added there reaches both forms.
          detail::TextValue(w).object([&](auto& o) { emit_block(b, o); });
        }
      },
      value_);
}

// ---- StoredMessage

StoredMessage StoredMessage::from_json(Json&& v) {
  // Without an object there is no "role" to choose a shape by.
  if (!v.is_object()) return raw(std::move(v));
  JsonSource src;
  std::optional<StoredMessage> known;
  if (detail::known_message(src, v, [&](auto&& m) { known.emplace(std::move(m)); })) return std::move(*known);
  return raw(std::move(v));
}

namespace {

// An optional value set to JSON null is as absent as an unset one: the key
// is left out, as a reader that meets null leaves it unset.
bool present(const std::optional<Json>& v) { return v && !v->is_null(); }

// The members of a known message, in order (emit.h).
template <typename Out>
void emit_message(const UserMessage& m, Out& o) {
  o.text("role", "user");
  o.text("id", m.id);
  o.text("content", m.content);
  if (m.timestamp) o.text("timestamp", *m.timestamp);
  o.extra(m.extra);
}

template <typename Out>
void emit_blocks(const std::vector<Block>& blocks, Out& o) {
  // Raw blocks go through the same list as known ones and so keep their place among them.
  o.list("content", blocks, [](const Block& b, auto& slot) { slot.record(b); });
}

template <typename Out>
void emit_message(const session::AssistantMessage& m, Out& o) {
  o.text("role", "assistant");
  o.text("id", m.id);
  emit_blocks(m.content, o);
  if (m.timestamp) o.text("timestamp", *m.timestamp);
  if (m.provider) o.text("provider", *m.provider);
  if (m.model) o.text("model", *m.model);
  if (present(m.usage)) o.value("usage", *m.usage);
  if (m.stop_reason) o.text("stopReason", *m.stop_reason);
  // Tests for presence, not for content: an empty message must be written too, because
  // generation_failed counts it as a failure and would answer differently after a reload.
  if (m.error_message) o.text("errorMessage", *m.error_message);
  if (m.context_window) o.count("contextWindow", *m.context_window);
  o.extra(m.extra);
}

template <typename Out>
void emit_message(const ToolResultMessage& m, Out& o) {
  o.text("role", "toolResult");
  o.text("id", m.id);
  o.text("toolCallId", m.tool_call_id);
  o.text("toolName", m.tool_name);
  emit_blocks(m.content, o);
  if (present(m.details)) o.value("details", *m.details);
  // Written even when false, unlike the optional members around it.
  o.boolean("isError", m.is_error);
  if (m.timestamp) o.text("timestamp", *m.timestamp);
  o.extra(m.extra);
}

template <typename Out>
void emit_message(const MarkerMessage& m, Out& o) {
  o.text("role", "custom");
  o.text("id", m.id);
  o.text("customType", m.custom_type);
  o.text("content", m.content);
  o.boolean("display", m.display);
  if (present(m.details)) o.value("details", *m.details);
  if (m.timestamp) o.text("timestamp", *m.timestamp);
  o.extra(m.extra);
}

}  // namespace

// With nothing to skip, a raw item comes back as a plain copy and is not rebuilt.
Json StoredMessage::to_json() const { return to_json_without({}); }

Json StoredMessage::to_json_without(std::span<const std::string_view> skip) const {
  return std::visit(
      [&](const auto& m) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Json>) {
          if (skip.empty() || !m.is_object()) return m;
          // Passes the raw object's members through the builder as extras, so that the builder can
          // apply skip to them as it does for known messages.
          return detail::DocumentObject::build([&](auto& o) { o.extra(m); }, skip);
        } else {
          return detail::DocumentObject::build([&](auto& o) { emit_message(m, o); }, skip);
        }
      },
      value_);
}

void StoredMessage::write_json(core::JsonWriter& w) const {
  std::visit(
      [&](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Json>) {
          w.value(m);
        } else {
          detail::TextValue(w).object([&](auto& o) { emit_message(m, o); });
        }
      },
      value_);
}

// The result is a view, so it must not outlive this message or a change to its id.
std::optional<std::string_view> StoredMessage::id() const {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Json>) {
          return detail::string_member(m, "id");
        } else {
          return std::string_view(m.id);
        }
      },
      value_);
}

// ---- helpers

bool session::AssistantMessage::generation_failed() const {
  if (error_message) return true;
  return stop_reason && (*stop_reason == "error" || *stop_reason == "aborted");
}

std::optional<UserQuote> UserMessage::quote() const {
  const Json* q = detail::find(extra, "quote");
  if (q == nullptr || !q->is_object()) return std::nullopt;
  auto mid = detail::string_member(*q, "messageId");
  auto text = detail::string_member(*q, "text");
  // Both texts are required and must be non-empty: {"messageId":"m1","text":""} gives no quote. A
  // missing context is accepted and becomes "".
  if (!mid || mid->empty() || !text || text->empty()) return std::nullopt;
  auto ctx = detail::string_member(*q, "context");
  // Copies the texts, so the quote stays valid after the message is gone, unlike the views from
  // attachment_ids.
  return UserQuote{std::string(*mid), std::string(*text), std::string(ctx.value_or(""))};
}

bool UserMessage::is_explain() const {
  auto intent = detail::string_member(extra, "intent");
  // An "explain" intent with an unusable quote does not count, so a caller that gets true can rely
  // on quote() having a value.
  return intent && *intent == "explain" && quote().has_value();
}

std::vector<std::string_view> UserMessage::attachment_ids() const {
  std::vector<std::string_view> out;
  const Json* ids = detail::find(extra, "attachmentIds");
  if (ids == nullptr || !ids->is_array()) return out;
  for (const Json& e : *ids) {
    // Other entries are passed over and repeats are kept: ["a", 5, "a"] gives two views of "a".
    if (e.is_string()) out.push_back(detail::str(e));
  }
  return out;
}

}  // namespace veltrani::store
