#include "store/session/message_dom.h"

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

// Items read from the parse (message_read.h). `depth` is how deep the
// object being read lies; a value nested past the JSON layer's limit sets
// `too_deep` (the document is then left to the ordinary reader, which
// refuses it).
struct DomSource {
  std::size_t depth;
  bool too_deep = false;

  std::optional<std::string_view> tag(object o, std::string_view key) {
    return detail::single_tag(o, key, [](const auto& m) {
      return std::pair{m.key, m.value.is_string() ? std::optional(std::string_view(m.value)) : std::nullopt};
    });
  }
  bool fits(object o, std::string_view tag, std::span<const Field> fields) {
    return detail::fits(o, tag, fields, [](const auto& m) { return std::pair{m.key, kind_of(m.value)}; });
  }
  template <typename F>
  void take_members(object o, std::string_view tag, std::span<const Field> fields, core::Json& extra, F&& on_field) {
    for (auto m : o) {
      if (m.key == tag) continue;
      int i = field_index(fields, m.key);
      if (i < 0) {
        // Converted even when the key repeats: its depth still counts.
        core::Json v = any(m.value);
        detail::put_unique(extra, m.key, std::move(v));
        continue;
      }
      on_field(i, m.value);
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
    for (element item : items) {
      if (item.is_object()) {
        DomSource inner{block_depth};
        object o(item);
        auto known = known_block(inner, o);
        too_deep = too_deep || inner.too_deep;
        if (known) {
          out.push_back(std::move(*known));
          continue;
        }
      }
      core::Json raw;
      if (!core::json_from_dom(item, raw, block_depth)) too_deep = true;
      out.push_back(Block::from_json(std::move(raw)));
    }
    return out;
  }
};

}  // namespace

std::optional<StoredMessage> message_from_dom(element e, std::size_t depth) {
  if (e.is_object()) {
    DomSource src{depth};
    object o(e);
    auto known = known_message(src, o);
    if (src.too_deep) return std::nullopt;
    if (known) return known;
  }
  // Not plainly a known message: its document goes through the ordinary
  // reader, which keeps it raw or reads what the shapes above passed over.
  core::Json raw;
  if (!core::json_from_dom(e, raw, depth)) return std::nullopt;
  return StoredMessage::from_json(std::move(raw));
}

}  // namespace veltrani::store::detail
