// The shapes of the known messages and blocks (internal to the session
// records): which keys each defines, of what type, and whether it must be
// there. Both readers of a transcript item judge it by these tables, the
// one over a JSON document (message.cpp) and the one over the parse of a
// session file (message_dom.cpp), so they cannot disagree on what is known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json_text.h"

namespace veltrani::store::detail {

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

inline int field_index(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (core::same_json_key(key, fields[i].key)) return static_cast<int>(i);
  }
  return -1;
}

// A member's place in a shape: the index of its field, kOther for a key the
// shape does not define, kTag for the tag the shape was chosen by.
inline constexpr int kOther = -1;
inline constexpr int kTag = -2;
inline int member_index(std::span<const Field> fields, std::string_view tag, std::string_view key) {
  if (core::same_json_key(key, tag)) return kTag;
  return field_index(fields, key);
}

// Blocks, after their "type".
inline constexpr std::array<Field, 1> kTextFields{{{"text", Type::Text, Presence::Required}}};
inline constexpr std::array<Field, 3> kToolCallFields{{
    {"id", Type::Text, Presence::Required},
    {"name", Type::Text, Presence::Required},
    {"arguments", Type::Any, Presence::Defaulted},
}};

// Messages, after their "role".
inline constexpr std::array<Field, 3> kUserFields{{
    {"id", Type::Text, Presence::Required},
    {"content", Type::Text, Presence::Required},
    {"timestamp", Type::Text, Presence::Optional},
}};
inline constexpr std::array<Field, 9> kAssistantFields{{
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
inline constexpr std::array<Field, 7> kToolResultFields{{
    {"id", Type::Text, Presence::Required},
    {"toolCallId", Type::Text, Presence::Required},
    {"toolName", Type::Text, Presence::Defaulted},
    {"content", Type::Array, Presence::Defaulted},
    {"details", Type::Any, Presence::Optional},
    {"isError", Type::Bool, Presence::Defaulted},
    {"timestamp", Type::Text, Presence::Optional},
}};
inline constexpr std::array<Field, 6> kMarkerFields{{
    {"id", Type::Text, Presence::Required},
    {"customType", Type::Text, Presence::Required},
    {"content", Type::Text, Presence::Defaulted},
    {"display", Type::Bool, Presence::Defaulted},
    {"details", Type::Any, Presence::Optional},
    {"timestamp", Type::Text, Presence::Optional},
}};

// What a member's value is, as far as the shapes care.
enum class Kind { Null, Text, Array, Bool, Count, Other };

// Whether an object has exactly the shape described by `fields`, with the
// tag (already checked by the caller to occur once) passed over. `members`
// is the object's members in order; `read(member)` gives a pair of its
// member_index and its value's Kind.
template <typename Members, typename Read>
bool fits(Members& members, std::span<const Field> fields, Read&& read) {
  std::uint32_t seen = 0;
  for (auto& member : members) {
    const auto [i, kind] = read(member);
    if (i < 0) continue;
    const std::uint32_t bit = 1u << i;
    if (seen & bit) return false;
    seen |= bit;
    const Field& f = fields[i];
    if (f.type == Type::Any) continue;
    if (kind == Kind::Null) {
      if (f.presence != Presence::Optional) return false;
      continue;
    }
    const bool right = (f.type == Type::Text && kind == Kind::Text) || (f.type == Type::Array && kind == Kind::Array) ||
                       (f.type == Type::Bool && kind == Kind::Bool) || (f.type == Type::Count && kind == Kind::Count);
    if (!right) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !(seen & (1u << i))) return false;
  }
  return true;
}

// The value of the one `tag` member when it is a text, else none (missing,
// repeated or not a text). `read(member)` gives a pair of its key and its
// text (none when not a text).
template <typename Members, typename Read>
std::optional<std::string_view> single_tag(const Members& members, std::string_view tag, Read&& read) {
  std::optional<std::string_view> found;
  int count = 0;
  for (const auto& member : members) {
    const auto [key, text] = read(member);
    if (!core::same_json_key(key, tag)) continue;
    if (++count > 1 || !text) return std::nullopt;
    found = text;
  }
  return found;
}

}  // namespace veltrani::store::detail
