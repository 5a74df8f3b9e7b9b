/*
 * Converts the positions document between JSON and its typed form, and leaves the disk to jsonio.
 * Reading goes from `PositionsDoc::from_json` through `read_members`, which hands each known key
 * to its reader, down to one `Position` per id; the first error passes straight up, so a document
 * is read whole or not at all. Writing goes the other way, with `positions::to_value` building the
 * member that `to_json` puts first.
 */
#include "store/graph/positions.h"

#include <array>

#include "store/graph/record_json.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {
namespace {

std::expected<Position, std::string> read_position(const core::Json& value) {
  if (value.is_array()) {
    // The array form goes by place: [3, 4] is x 3 and y 4. Any other length is refused, not padded
    // or cut.
    if (value.size() != 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Position with 2 elements");
    auto x = core::json::as_f64(value[0]);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = core::json::as_f64(value[1]);
    if (!y) return std::unexpected(std::move(y.error()));
    return Position{*x, *y};
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"x", "y"};
  Position out;
  // With no `extra` to fill, other keys of a point are passed over and are gone after the next
  // save.
  auto seen = record_json::read_members(value, "struct Position", kKeys, nullptr,
                                        [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                                          auto n = core::json::as_f64(v);
                                          if (!n) return std::unexpected(std::move(n.error()));
                                          (i == 0 ? out.x : out.y) = *n;
                                          return {};
                                        });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // `read_members` only reports which keys it met. Without this check {"x":1} would be accepted
  // with y left at 0.
  if (auto ok = record_json::require(*seen, kKeys, {0, 1}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, std::string> read_positions(const core::Json& value, std::map<std::string, Position>& out) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "a map"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto position = read_position(it.value());
    if (!position) return std::unexpected(std::move(position.error()));
    // A later entry with the same id replaces the earlier one, whereas a repeated top-level key is
    // refused.
    out.insert_or_assign(it.key(), *position);
  }
  return {};
}

}  // namespace

std::expected<PositionsDoc, std::string> PositionsDoc::from_json(const core::Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"positions", "layout", "updatedAt"};
  PositionsDoc out;
  auto seen = record_json::read_members(value, "struct PositionsDoc", kKeys, &out.extra,
                                        [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                                          // The case numbers are places in `kKeys`, so the two
                                          // must change together. No key is required afterwards: a
                                          // missing one keeps its default. Null clears `layout` or
                                          // `updatedAt` but is refused for `positions`.
                                          switch (i) {
                                            case 0: return read_positions(v, out.positions);
                                            case 1: return record_json::read_opt_string(v, out.layout);
                                            default: return record_json::read_opt_string(v, out.updated_at);
                                          }
                                        });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return out;
}

core::Json to_json(const PositionsDoc& doc) {
  core::Json out = core::Json::object();
  out["positions"] = positions::to_value(doc.positions);
  // An absent value is left out, not written as null, so a null that was read disappears on the
  // next save.
  if (doc.layout) out["layout"] = *doc.layout;
  if (doc.updated_at) out["updatedAt"] = *doc.updated_at;
  record_json::append_extra(out, doc.extra);
  return out;
}

namespace positions {

std::optional<PositionsDoc> load(const std::filesystem::path& path) {
  return jsonio::read_json_lenient<PositionsDoc>(path);
}

std::expected<void, StoreError> save(const std::filesystem::path& path, const PositionsDoc& doc) {
  return jsonio::write_json_atomic(path, doc);
}

core::Json to_value(const std::map<std::string, Position>& positions) {
  core::Json out = core::Json::object();
  // Ids are unique and already ordered: append without the object's
  // linear key search.
  auto& members = out.get_ref<core::Json::object_t&>();
  members.reserve(positions.size());
  for (const auto& [id, p] : positions) {
    core::Json point = core::Json::object();
    point["x"] = p.x;
    point["y"] = p.y;
    members.emplace_back(id, std::move(point));
  }
  return out;
}

}  // namespace positions
}  // namespace veltrani::store
