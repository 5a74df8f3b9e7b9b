/*
 * Converts source entries and their table to and from JSON, and implements the GraphStore methods
 * that read the table and replace one entry. Reading is strict: the first bad run or entry fails
 * the whole table, so a later write can't silently drop what was not understood. Members outside
 * the known keys are kept in `extra` and written back.
 */
#include "store/graph/sources.h"

#include <array>

#include "store/graph/format.h"
#include "store/graph/record_json.h"
#include "store/graph/store.h"

namespace veltrani::store {

std::expected<SourceEntry, std::string> SourceEntry::from_json(const core::Json& value) {
  // The order matters: the callback's switch gets an index into this array, and so does the
  // required-key check below, where 0 is "id". A new key needs its own case, or it falls into the
  // extractions branch.
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "filePath", "importedAt", "extractions"};
  SourceEntry out;
  auto seen = record_json::read_members(
      value, "struct SourceEntry", kKeys, &out.extra,
      [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
        switch (i) {
          case 0: return record_json::read_string(v, out.id);
          case 1: return record_json::read_string(v, out.file_path);
          case 2: return record_json::read_opt_string(v, out.imported_at);
          default: {
            if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence"));
            out.extractions.reserve(v.size());
            for (const auto& item : v) {
              auto run = RunUsage::from_json(item);
              if (!run) return std::unexpected(std::move(run.error()));
              out.extractions.push_back(std::move(*run));
            }
            return {};
          }
        }
      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = record_json::require(*seen, kKeys, {0}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const SourceEntry& entry) {
  core::Json out = core::Json::object();
  out["id"] = entry.id;
  out["filePath"] = entry.file_path;
  // An absent import time and an empty run list are left out rather than written as null or [].
  if (entry.imported_at) out["importedAt"] = *entry.imported_at;
  if (!entry.extractions.empty()) {
    core::Json runs = core::Json::array();
    for (const auto& run : entry.extractions) runs.push_back(to_json(run));
    out["extractions"] = std::move(runs);
  }
  record_json::append_extra(out, entry.extra);
  return out;
}

std::expected<SourcesDoc, std::string> SourcesDoc::from_json(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "a map"));
  SourcesDoc out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto entry = SourceEntry::from_json(it.value());
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The table is keyed by the member name, not by the id inside the entry.
    out.entries.insert_or_assign(it.key(), std::move(*entry));
  }
  return out;
}

core::Json to_json(const SourcesDoc& doc) {
  core::Json out = core::Json::object();
  auto& members = out.get_ref<core::Json::object_t&>();
  // Appends straight to the object's storage; the keys come from a map, so none can repeat.
  for (const auto& [id, entry] : doc.entries) members.emplace_back(id, to_json(entry));
  return out;
}

std::expected<SourceMap, StoreError> GraphStore::read_sources() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  auto doc = jsonio::read_json<SourcesDoc>(sources_path());
  if (!doc) return std::unexpected(std::move(doc.error()));
  // No document yet counts as an empty table, not an error.
  if (!doc->has_value()) return SourceMap{};
  return std::move((*doc)->entries);
}

std::expected<void, StoreError> GraphStore::upsert_source(SourceEntry entry) const {
  // Held until the write is done. read_sources does not lock, so calling it here is fine.
  std::lock_guard held(*mutex_);
  if (auto ok = format::guard_write(dir_); !ok) return ok;
  auto current = read_sources();
  if (!current) return std::unexpected(std::move(current.error()));
  SourcesDoc doc{std::move(*current)};
  // An entry that arrives without runs inherits the stored ones: with three runs stored, an empty
  // list keeps all three, while a list of one replaces them. The other stored fields, `extra`
  // included, give way to the new entry's.
  if (auto node = doc.entries.extract(entry.id); !node.empty() && entry.extractions.empty())
    entry.extractions = std::move(node.mapped().extractions);
  // The key is a separate copy because the entry, with its own id, is moved into the map.
  std::string id = entry.id;
  doc.entries.insert_or_assign(std::move(id), std::move(entry));
  return jsonio::write_json_atomic(sources_path(), doc);
}

}  // namespace veltrani::store
