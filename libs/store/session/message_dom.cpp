#include "store/session/message_dom.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_dom.h"
#include "store/session/json_util.h"
#include "store/session/message_read.h"
#include "store/session/message_shape.h"

namespace veltrani::store::detail {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The kinds of core::json_from_dom's values: non-negative integers are
// unsigned there, so they count.
Kind kind_of(element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return Kind::Null;
    case element_type::STRING: return Kind::Text;
    case element_type::ARRAY: return Kind::Array;
    case element_type::BOOL: return Kind::Bool;
    case element_type::UINT64: return Kind::Count;
    case element_type::INT64: return std::int64_t(e) >= 0 ? Kind::Count : Kind::Other;
    default: return Kind::Other;
  }
}

// An object's members, gathered once for the several passes over them (the
// tag, the shape, the members taken). Known items have a handful; one with
// more than fit here is left to the document reader.
struct Gathered {
  struct Member {
    std::string_view key;
    element value;
    int index;  // member_index in the shape last checked (fits)
  };
  static constexpr std::size_t kMax = 24;
  std::array<Member, kMax> members;
  std::size_t count = 0;

  bool gather(element e) {
    count = 0;
    for (auto [key, value] : object(e)) {
      if (count == kMax) return false;
      members[count++] = Member{key, value, kOther};
    }
    return true;
  }
  Member* begin() { return members.data(); }
  Member* end() { return members.data() + count; }
  const Member* begin() const { return members.data(); }
  const Member* end() const { return members.data() + count; }
};

// Items read from the parse (message_read.h). `depth` is how deep the
// object being read lies; a value nested past the JSON layer's limit sets
// `too_deep` (the document is then left to the ordinary reader, which
// refuses it).
struct DomSource {
  std::size_t depth;
  bool too_deep = false;

  std::optional<std::string_view> tag(const Gathered& o, std::string_view key) {
    return detail::single_tag(o, key, [](const Gathered::Member& m) {
      return std::pair{m.key, m.value.is_string() ? std::optional(std::string_view(m.value)) : std::nullopt};
    });
  }
  // Notes each member's index for take_members, which always follows.
  bool fits(Gathered& o, std::string_view tag, std::span<const Field> fields) {
    return detail::fits(o, fields, [&](Gathered::Member& m) {
      m.index = member_index(fields, tag, m.key);
      return std::pair{m.index, kind_of(m.value)};
    });
  }
  template <typename F>
  void take_members(const Gathered& o, std::string_view, std::span<const Field>, core::Json& extra, F&& on_field) {
    for (const auto& m : o) {
      const int i = m.index;
      if (i == kTag) continue;
      if (i == kOther) {
        // Converted even when the key repeats: its depth still counts.
        core::Json v = any(m.value);
        detail::put_unique(extra, m.key, std::move(v));
        continue;
      }
      element v = m.value;
      on_field(i, v);
    }
  }

  std::string text(element v) { return std::string(std::string_view(v)); }
  std::optional<std::string> opt_text(element v) {
    if (v.is_null()) return std::nullopt;
    return text(v);
  }
  core::Json any(element v) {
    core::Json out;
    if (!core::json_from_dom(v, out, depth + 1)) too_deep = true;
    return out;
  }
  std::optional<core::Json> opt_any(element v) {
    if (v.is_null()) return std::nullopt;
    return any(v);
  }
  bool boolean(element v) { return bool(v); }
  std::optional<std::uint64_t> opt_count(element v) {
    if (v.is_null()) return std::nullopt;
    if (v.type() == element_type::UINT64) return std::uint64_t(v);
    return static_cast<std::uint64_t>(std::int64_t(v));
  }
  std::vector<Block> blocks(element v) {
    std::vector<Block> out;
    simdjson::dom::array items(v);
    out.reserve(items.size());
    const std::size_t block_depth = depth + 2;  // the list's members
    Gathered g;
    for (element item : items) {
      if (item.is_object() && g.gather(item)) {
        DomSource inner{block_depth};
        const bool known = known_block(inner, g, [&](auto&& b) { out.emplace_back(std::move(b)); });
        too_deep = too_deep || inner.too_deep;
        if (known) continue;
      }
      core::Json raw;
      if (!core::json_from_dom(item, raw, block_depth)) too_deep = true;
      out.push_back(Block::from_json(std::move(raw)));
    }
    return out;
  }
};

}  // namespace

bool message_from_dom(element e, std::size_t depth, std::vector<StoredMessage>& out) {
  Gathered g;
  if (e.is_object() && g.gather(e)) {
    DomSource src{depth};
    const bool known = known_message(src, g, [&](auto&& m) { out.emplace_back(std::move(m)); });
    if (src.too_deep) return false;
    if (known) return true;
  }
  // Not plainly a known message: its document goes through the ordinary
  // reader, which keeps it raw or reads what the shapes above passed over.
  core::Json raw;
  if (!core::json_from_dom(e, raw, depth)) return false;
  out.push_back(StoredMessage::from_json(std::move(raw)));
  return true;
}

}  // namespace veltrani::store::detail
