#include "store/session/session_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/json_dom.h"
#include "store/session/json_util.h"
#include "store/session/message_dom.h"
#include "store/session/record_read.h"

namespace veltrani::store::session_file {
namespace {

using core::Json;
using simdjson::dom::element;

// The record from the parse's root; none wherever the document reading
// must decide (its errors among them).
std::optional<Read> read_root(element root, std::uint32_t supported) {
  if (!root.is_object()) return std::nullopt;
  SessionRecord r;
  bool seen[store::detail::kKeyCount] = {};
  // The members lie one level below the root, the items two.
  constexpr std::size_t kMemberDepth = 1;
  for (auto [key, value] : simdjson::dom::object(root)) {
    const int i = store::detail::record_key_index(key);
    if (i == store::detail::kMessages && !seen[i] && value.is_array()) {
      seen[i] = true;
      simdjson::dom::array items(value);
      r.messages.reserve(items.size());
      for (element item : items) {
        if (!store::detail::message_from_dom(item, kMemberDepth + 1, r.messages)) return std::nullopt;
      }
      continue;
    }
    Json v;
    if (!core::json_from_dom(value, v, kMemberDepth)) return std::nullopt;
    if (key == "version") {
      if (auto newer = newer_version(v, supported)) return Read(std::move(*newer));
    }
    if (i < 0) {
      store::detail::put_unique(r.extra, key, std::move(v));
      continue;
    }
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (!store::detail::read_record_member(r, i, std::move(v))) return std::nullopt;
  }
  if (!seen[store::detail::kId]) return std::nullopt;
  return Read(std::move(r));
}

}  // namespace

std::optional<TooNew> newer_version(const Json& value, std::uint32_t supported) {
  if (!value.is_number() || !(value.get<double>() > supported)) return std::nullopt;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // A fraction counts as the next whole version; beyond 32 bits, as the largest.
  const std::uint32_t found =
      value.is_number_unsigned()
          ? static_cast<std::uint32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax))
          : static_cast<std::uint32_t>(std::min<double>(std::ceil(value.get<double>()), kMax));
  return TooNew{found, core::dump_compact(value).value_or(std::string())};
}

std::expected<Read, std::string> read(std::string_view text, std::size_t readable_after, std::uint32_t supported) {
  if (auto direct = detail::read_direct(text, readable_after, supported)) return std::move(*direct);
  return detail::read_via_document(text, readable_after, supported);
}

namespace detail {

std::expected<Read, std::string> read_via_document(std::string_view text, std::size_t readable_after,
                                                   std::uint32_t supported) {
  auto doc = core::parse_json(text, readable_after);
  if (!doc) return std::unexpected(doc.error().message());
  if (doc->is_object()) {
    for (const auto& [key, value] : store::detail::members(*doc)) {
      if (key != "version") continue;
      if (auto newer = newer_version(value, supported)) return Read(std::move(*newer));
    }
  }
  auto record = SessionRecord::from_json(std::move(*doc));
  if (!record) return std::unexpected(std::move(record.error()));
  return Read(std::move(*record));
}

std::optional<Read> read_direct(std::string_view text, std::size_t readable_after, std::uint32_t supported) {
  std::optional<Read> out;
  core::with_json_dom(text, readable_after, [&](element root) { out = read_root(root, supported); });
  return out;
}

}  // namespace detail
}  // namespace veltrani::store::session_file
