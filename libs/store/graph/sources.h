// Imported notes files, kept in the graph folder's "sources.json": one JSON
// object from source id to `SourceEntry`. The file is read strictly (any
// fault anywhere makes it Corrupt) and replaced whole on every change; the
// order of its entries means nothing.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/session/usage.h"

namespace veltrani::store {

struct SourceEntry {
  std::string id;
  std::string file_path;  // "" when the file gave none
  std::optional<std::string> imported_at;
  std::vector<RunUsage> extractions;  // usage of the runs over it, oldest first
  core::Json extra = core::Json::object();

  static std::expected<SourceEntry, std::string> from_json(const core::Json& value);
};

// "extractions" is written only when not empty.
core::Json to_json(const SourceEntry& entry);

// Source id -> entry. When an id occurs twice in the file the later wins.
using SourceMap = std::map<std::string, SourceEntry>;

// The whole "sources.json" document.
struct SourcesDoc {
  SourceMap entries;

  static std::expected<SourcesDoc, std::string> from_json(const core::Json& value);
};

core::Json to_json(const SourcesDoc& doc);

}  // namespace veltrani::store
