#include "store/session/message.h"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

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

Json blocks_json(const std::vector<Block>& blocks) {
  Json arr = Json::array();
  auto& a = arr.get_ref<Json::array_t&>();
  a.reserve(blocks.size());
  for (const Block& b : blocks) a.push_back(b.to_json());
  return arr;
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

Json Block::to_json() const {
  return std::visit(
      [](const auto& b) -> Json {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Json>) {
          return b;
        } else {
          Json o = Json::object();
          // Exactly the members written: a text block's two members then
          // stay in one of the allocator's small, fast size classes.
          constexpr std::size_t own = std::is_same_v<T, KnownBlock::ToolCall> ? 4 : 2;
          members(o).reserve(own + (b.extra.is_object() ? b.extra.size() : 0));
          if constexpr (std::is_same_v<T, KnownBlock::Text>) {
            put(o, "type", "text");
            put(o, "text", b.text);
          } else if constexpr (std::is_same_v<T, KnownBlock::Thinking>) {
            put(o, "type", "thinking");
            put(o, "text", b.text);
          } else {
            put(o, "type", "toolCall");
            put(o, "id", b.id);
            put(o, "name", b.name);
            put(o, "arguments", b.arguments);
          }
          detail::put_extra(o, b.extra);
          return o;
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

Json StoredMessage::to_json() const { return to_json_without({}); }

Json StoredMessage::to_json_without(std::span<const std::string_view> skip) const {
  auto keep = [&](std::string_view key) {
    for (std::string_view s : skip) {
      if (s == key) return false;
    }
    return true;
  };
  if (const Json* r = raw()) {
    if (skip.empty() || !r->is_object()) return *r;
    Json o = Json::object();
    members(o).reserve(r->size());
    for (const auto& [k, v] : members(*r)) {
      if (keep(k)) put(o, k, v);
    }
    return o;
  }
  Json o = Json::object();
  // Members are appended into storage reserved for exactly their number:
  // one allocation per object, no regrowth and no unused slack.
  auto put_if = [&](std::string_view key, auto&& value) {
    if (keep(key)) put(o, key, std::forward<decltype(value)>(value));
  };
  auto put_opt_if = [&](std::string_view key, const auto& value) {
    if (value && keep(key)) put(o, key, *value);
  };
  auto put_extra_if = [&](const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [k, v] : members(extra)) {
      if (keep(k)) put(o, k, v);
    }
  };
  auto reserve = [&](std::initializer_list<std::pair<std::string_view, bool>> fields, const Json& extra) {
    std::size_t n = 1;  // "role"
    for (const auto& [key, present] : fields) n += present && keep(key);
    if (extra.is_object()) {
      for (const auto& [k, v] : members(extra)) n += keep(k);
    }
    members(o).reserve(n);
  };
  if (const auto* m = user()) {
    reserve({{"id", true}, {"content", true}, {"timestamp", m->timestamp.has_value()}}, m->extra);
    put(o, "role", "user");
    put_if("id", m->id);
    put_if("content", m->content);
    put_opt_if("timestamp", m->timestamp);
    put_extra_if(m->extra);
  } else if (const auto* m = assistant()) {
    reserve({{"id", true},
             {"content", true},
             {"timestamp", m->timestamp.has_value()},
             {"provider", m->provider.has_value()},
             {"model", m->model.has_value()},
             {"usage", m->usage.has_value()},
             {"stopReason", m->stop_reason.has_value()},
             {"errorMessage", m->error_message.has_value()},
             {"contextWindow", m->context_window.has_value()}},
            m->extra);
    put(o, "role", "assistant");
    put_if("id", m->id);
    if (keep("content")) put(o, "content", blocks_json(m->content));
    put_opt_if("timestamp", m->timestamp);
    put_opt_if("provider", m->provider);
    put_opt_if("model", m->model);
    put_opt_if("usage", m->usage);
    put_opt_if("stopReason", m->stop_reason);
    put_opt_if("errorMessage", m->error_message);
    put_opt_if("contextWindow", m->context_window);
    put_extra_if(m->extra);
  } else if (const auto* m = tool_result()) {
    reserve({{"id", true},
             {"toolCallId", true},
             {"toolName", true},
             {"content", true},
             {"details", m->details.has_value()},
             {"isError", true},
             {"timestamp", m->timestamp.has_value()}},
            m->extra);
    put(o, "role", "toolResult");
    put_if("id", m->id);
    put_if("toolCallId", m->tool_call_id);
    put_if("toolName", m->tool_name);
    if (keep("content")) put(o, "content", blocks_json(m->content));
    put_opt_if("details", m->details);
    put_if("isError", m->is_error);
    put_opt_if("timestamp", m->timestamp);
    put_extra_if(m->extra);
  } else if (const auto* m = marker()) {
    reserve({{"id", true},
             {"customType", true},
             {"content", true},
             {"display", true},
             {"details", m->details.has_value()},
             {"timestamp", m->timestamp.has_value()}},
            m->extra);
    put(o, "role", "custom");
    put_if("id", m->id);
    put_if("customType", m->custom_type);
    put_if("content", m->content);
    put_if("display", m->display);
    put_opt_if("details", m->details);
    put_opt_if("timestamp", m->timestamp);
    put_extra_if(m->extra);
  }
  return o;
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
