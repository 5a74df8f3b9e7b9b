// Where the learner has placed propositions on the map view, kept in the
// graph folder's "positions.json" with the layout last used and the time
// of the last save. Unknown top-level keys are kept and written back after
// the known ones; positions come out ordered by id.
//
// GraphStore::load_positions / save_positions are the entry points that
// take the folder's lock; these functions are the file format alone.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "store/errors/store_error.h"

namespace veltrani::store {

struct Position {
  double x = 0;
  double y = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

struct PositionsDoc {
  std::map<std::string, Position> positions;  // byte order of ids
  std::optional<std::string> layout;
  std::optional<std::string> updated_at;
  core::Json extra = core::Json::object();

  // A position is {"x", "y"} (other keys ignored) or a two-number array.
  // A missing "positions" is empty; a bad position or a repeated top-level
  // key makes the whole document unreadable.
  static std::expected<PositionsDoc, std::string> from_json(const core::Json& value);

  friend bool operator==(const PositionsDoc&, const PositionsDoc&) = default;
};

core::Json to_json(const PositionsDoc& doc);

namespace positions {

// Absent when missing, unreadable or not a positions document (the last is
// logged as a warning); a damaged file behaves like a first start.
std::optional<PositionsDoc> load(const std::filesystem::path& path);
// Pretty JSON replacing the file atomically; Io on a failed write.
std::expected<void, StoreError> save(const std::filesystem::path& path, const PositionsDoc& doc);
// The positions as an object keyed by id in order, {"x", "y"} each.
core::Json to_value(const std::map<std::string, Position>& positions);

}  // namespace positions
}  // namespace veltrani::store
