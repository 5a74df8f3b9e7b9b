#include "store/session/message.h"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "store/session/emit.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::members;
using detail::put;

enum class Type { Text, Array, Bool, Count, Any };
enum class Presence {
  Required,   // must be there; null fails (unless Any)
  Optional,   // absent or null read as absent
  Defaulted,  // absent takes the default; null fails (unless Any)
};
struct Field {
  std::string_view key;
  Type type;
  Presence presence;
};

bool type_fits(const Json& v, Type t) {
  switch (t) {
    case Type::Text: return v.is_string();
    case Type::Array: return v.is_array();
    case Type::Bool: return v.is_boolean();
    case Type::Count: return detail::is_count(v);
    case Type::Any: return true;
  }
  return false;
}

int field_index(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Whether `v` has exactly the shape of the record described by `fields`,
// with `tag` (already checked by the caller to occur once) passed over.
bool fits(const Json& v, std::string_view tag, std::span<const Field> fields) {
  std::uint32_t seen = 0;
  for (const auto& [k, val] : members(v)) {
    if (k == tag) continue;
    int i = field_index(fields, k);
    if (i < 0) continue;
    const std::uint32_t bit = 1u << i;
    if (seen & bit) return false;
    seen |= bit;
    const Field& f = fields[i];
    if (val.is_null()) {
      if (f.type != Type::Any && f.presence != Presence::Optional) return false;
      continue;
    }
    if (!type_fits(val, f.type)) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !(seen & (1u << i))) return false;
  }
  return true;
}

// The value of the one `tag` member when it is a text, else none (missing,
// repeated or not a text).
std::optional<std::string_view> single_tag(const Json& v, std::string_view tag) {
  std::optional<std::string_view> found;
  int count = 0;
  for (const auto& [k, val] : members(v)) {
    if (k != tag) continue;
    if (++count > 1) return std::nullopt;
    if (!val.is_string()) return std::nullopt;
    found = detail::str(val);
  }
  return found;
}

std::string take_string(Json& v) { return std::move(v.get_ref<std::string&>()); }
std::optional<std::string> take_opt_string(Json& v) {
  if (v.is_null()) return std::nullopt;
  return take_string(v);
}
std::optional<Json> take_opt_any(Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

// ---- blocks

constexpr std::array<Field, 1> kTextFields{{{"text", Type::Text, Presence::Required}}};
constexpr std::array<Field, 3> kToolCallFields{{
    {"id", Type::Text, Presence::Required},
    {"name", Type::Text, Presence::Required},
    {"arguments", Type::Any, Presence::Defaulted},
}};

bool content_fits(const Json& obj) {
  // Blocks themselves never fail a message; only the list's own type does.
  const Json* c = detail::find(obj, "content");
  return c == nullptr || c->is_array();
}

std::vector<Block> take_blocks(Json& v) {
  std::vector<Block> out;
  if (v.is_null()) return out;
  auto& arr = v.get_ref<Json::array_t&>();
  out.reserve(arr.size());
  for (Json& b : arr) out.push_back(Block::from_json(std::move(b)));
  return out;
}

// ---- messages

constexpr std::array<Field, 3> kUserFields{{
    {"id", Type::Text, Presence::Required},
    {"content", Type::Text, Presence::Required},
    {"timestamp", Type::Text, Presence::Optional},
}};
constexpr std::array<Field, 9> kAssistantFields{{
    {"id", Type::Text, Presence::Required},
    {"content", Type::Array, Presence::Defaulted},
    {"timestamp", Type::Text, Presence::Optional},
    {"provider", Type::Text, Presence::Optional},
    {"model", Type::Text, Presence::Optional},
    {"usage", Type::Any, Presence::Optional},
    {"stopReason", Type::Text, Presence::Optional},
    {"errorMessage", Type::Text, Presence::Optional},
    {"contextWindow", Type::Count, Presence::Optional},
}};
constexpr std::array<Field, 7> kToolResultFields{{
    {"id", Type::Text, Presence::Required},
    {"toolCallId", Type::Text, Presence::Required},
    {"toolName", Type::Text, Presence::Defaulted},
    {"content", Type::Array, Presence::Defaulted},
    {"details", Type::Any, Presence::Optional},
    {"isError", Type::Bool, Presence::Defaulted},
    {"timestamp", Type::Text, Presence::Optional},
}};
constexpr std::array<Field, 6> kMarkerFields{{
    {"id", Type::Text, Presence::Required},
    {"customType", Type::Text, Presence::Required},
    {"content", Type::Text, Presence::Defaulted},
    {"display", Type::Bool, Presence::Defaulted},
    {"details", Type::Any, Presence::Optional},
    {"timestamp", Type::Text, Presence::Optional},
}};

// Moves each member of an object that fits into `on_field(index, value)` or
// into `extra`; the tag is dropped.
template <typename F>
void take_members(Json& v, std::string_view tag, std::span<const Field> fields, Json& extra, F&& on_field) {
  for (auto& [k, val] : members(v)) {
    if (k == tag) continue;
    int i = field_index(fields, k);
    if (i < 0) {
      detail::put_unique(extra, k, std::move(val));
      continue;
    }
    on_field(i, val);
  }
}

UserMessage take_user(Json& v) {
  UserMessage m;
  take_members(v, "role", kUserFields, m.extra, [&](int i, Json& val) {
    switch (i) {
      case 0: m.id = take_string(val); break;
      case 1: m.content = take_string(val); break;
      case 2: m.timestamp = take_opt_string(val); break;
    }
  });
  return m;
}

session::AssistantMessage take_assistant(Json& v) {
  session::AssistantMessage m;
  take_members(v, "role", kAssistantFields, m.extra, [&](int i, Json& val) {
    switch (i) {
      case 0: m.id = take_string(val); break;
      case 1: m.content = take_blocks(val); break;
      case 2: m.timestamp = take_opt_string(val); break;
      case 3: m.provider = take_opt_string(val); break;
      case 4: m.model = take_opt_string(val); break;
      case 5: m.usage = take_opt_any(val); break;
      case 6: m.stop_reason = take_opt_string(val); break;
      case 7: m.error_message = take_opt_string(val); break;
      case 8:
        if (!val.is_null()) m.context_window = detail::count_of(val);
        break;
    }
  });
  return m;
}

ToolResultMessage take_tool_result(Json& v) {
  ToolResultMessage m;
  take_members(v, "role", kToolResultFields, m.extra, [&](int i, Json& val) {
    switch (i) {
      case 0: m.id = take_string(val); break;
      case 1: m.tool_call_id = take_string(val); break;
      case 2: m.tool_name = take_string(val); break;
      case 3: m.content = take_blocks(val); break;
      case 4: m.details = take_opt_any(val); break;
      case 5: m.is_error = val.get<bool>(); break;
      case 6: m.timestamp = take_opt_string(val); break;
    }
  });
  return m;
}

MarkerMessage take_marker(Json& v) {
  MarkerMessage m;
  take_members(v, "role", kMarkerFields, m.extra, [&](int i, Json& val) {
    switch (i) {
      case 0: m.id = take_string(val); break;
      case 1: m.custom_type = take_string(val); break;
      case 2: m.content = take_string(val); break;
      case 3: m.display = val.get<bool>(); break;
      case 4: m.details = take_opt_any(val); break;
      case 5: m.timestamp = take_opt_string(val); break;
    }
  });
  return m;
}

}  // namespace

// ---- Block

Block Block::from_json(Json&& v) {
  if (!v.is_object()) return Block(std::move(v));
  auto type = single_tag(v, "type");
  if (!type) return Block(std::move(v));
  if (*type == "text" || *type == "thinking") {
    if (!fits(v, "type", kTextFields)) return Block(std::move(v));
    std::string text;
    Json extra = Json::object();
    take_members(v, "type", kTextFields, extra, [&](int, Json& val) { text = take_string(val); });
    if (*type == "text") return Block(KnownBlock::Text{std::move(text), std::move(extra)});
    return Block(KnownBlock::Thinking{std::move(text), std::move(extra)});
  }
  if (*type == "toolCall") {
    if (!fits(v, "type", kToolCallFields)) return Block(std::move(v));
    KnownBlock::ToolCall call;
    take_members(v, "type", kToolCallFields, call.extra, [&](int i, Json& val) {
      switch (i) {
        case 0: call.id = take_string(val); break;
        case 1: call.name = take_string(val); break;
        case 2: call.arguments = std::move(val); break;
      }
    });
    return Block(std::move(call));
  }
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
  o.value("arguments", b.arguments);
  o.extra(b.extra);
}

}  // namespace

Json Block::to_json() const {
  return std::visit(
      [](const auto& b) -> Json {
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
          detail::TextValue(w).object([&](auto& o) { emit_block(b, o); });
        }
      },
      value_);
}

// ---- StoredMessage

StoredMessage StoredMessage::from_json(Json&& v) {
  if (!v.is_object()) return raw(std::move(v));
  auto role = single_tag(v, "role");
  if (!role) return raw(std::move(v));
  if (*role == "user") {
    if (!fits(v, "role", kUserFields)) return raw(std::move(v));
    return take_user(v);
  }
  if (*role == "assistant") {
    if (!fits(v, "role", kAssistantFields) || !content_fits(v)) return raw(std::move(v));
    return take_assistant(v);
  }
  if (*role == "toolResult") {
    if (!fits(v, "role", kToolResultFields) || !content_fits(v)) return raw(std::move(v));
    return take_tool_result(v);
  }
  if (*role == "custom") {
    if (!fits(v, "role", kMarkerFields)) return raw(std::move(v));
    return take_marker(v);
  }
  return raw(std::move(v));
}

namespace {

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
  if (m.usage) o.value("usage", *m.usage);
  if (m.stop_reason) o.text("stopReason", *m.stop_reason);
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
  if (m.details) o.value("details", *m.details);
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
  if (m.details) o.value("details", *m.details);
  if (m.timestamp) o.text("timestamp", *m.timestamp);
  o.extra(m.extra);
}

}  // namespace

Json StoredMessage::to_json() const { return to_json_without({}); }

Json StoredMessage::to_json_without(std::span<const std::string_view> skip) const {
  return std::visit(
      [&](const auto& m) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Json>) {
          if (skip.empty() || !m.is_object()) return m;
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
  if (!mid || mid->empty() || !text || text->empty()) return std::nullopt;
  auto ctx = detail::string_member(*q, "context");
  return UserQuote{std::string(*mid), std::string(*text), std::string(ctx.value_or(""))};
}

bool UserMessage::is_explain() const {
  auto intent = detail::string_member(extra, "intent");
  return intent && *intent == "explain" && quote().has_value();
}

std::vector<std::string_view> UserMessage::attachment_ids() const {
  std::vector<std::string_view> out;
  const Json* ids = detail::find(extra, "attachmentIds");
  if (ids == nullptr || !ids->is_array()) return out;
  for (const Json& e : *ids) {
    if (e.is_string()) out.push_back(detail::str(e));
  }
  return out;
}

}  // namespace veltrani::store
