// Removal of a node or of a session's share of the map, and the positions
// file that must not outlive them. Each step is a filter over whole lines,
// so running a removal again after a failure part-way completes it.
#include <algorithm>

#include "store/graph/format.h"
#include "store/graph/store.h"

namespace veltrani::store {
namespace {

template <typename Line>
std::unordered_set<std::string> ids_of(const std::vector<Line>& lines) {
  std::unordered_set<std::string> ids;
  ids.reserve(lines.size());
  for (const auto& line : lines) ids.insert(line.id);
  return ids;
}

// Drops the chat's points; true when the line keeps any.
bool strip_chat(std::vector<ProvenancePoint>& provenance, std::string_view chat_id) {
  std::erase_if(provenance, [&](const ProvenancePoint& p) { return p.chat_id == chat_id; });
  return !provenance.empty();
}

}  // namespace

std::expected<void, StoreError> GraphStore::delete_node(std::string_view id) const {
  std::lock_guard held(*mutex_);
  if (auto ok = format::guard_write(dir_); !ok) return ok;
  auto nodes = read_node_lines();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::erase_if(nodes->records, [&](const NodeLine& line) { return line.id == id; });
  auto chains = read_chain_lines();
  if (!chains) return std::unexpected(std::move(chains.error()));
  std::erase_if(chains->records, [&](const ChainLine& line) {
    return line.conclusion == id || std::ranges::find(line.premises, id) != line.premises.end();
  });

  if (auto ok = jsonio::rewrite_jsonl(nodes_path(), nodes->records); !ok) return ok;
  if (auto ok = jsonio::rewrite_jsonl(chains_path(), chains->records); !ok) return ok;
  return prune_positions(ids_of(nodes->records), ids_of(chains->records));
}

std::expected<void, StoreError> GraphStore::delete_session(std::string_view chat_id, bool delete_nodes) const {
  std::lock_guard held(*mutex_);
  if (auto ok = format::guard_write(dir_); !ok) return ok;

  auto coverage = read_coverage();
  if (!coverage) return std::unexpected(std::move(coverage.error()));
  std::erase_if(coverage->records, [&](const CoverageRow& row) { return row.chat_id == chat_id; });
  if (auto ok = jsonio::rewrite_jsonl(coverage_path(), coverage->records); !ok) return ok;

  auto checkpoints = read_checkpoints();
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
  std::erase_if(checkpoints->records, [&](const CheckpointRow& row) { return row.chat_id == chat_id; });
  if (auto ok = jsonio::rewrite_jsonl(checkpoints_path(), checkpoints->records); !ok) return ok;

  if (!delete_nodes) return {};

  auto nodes = read_node_lines();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::erase_if(nodes->records, [&](NodeLine& line) { return !strip_chat(line.provenance, chat_id); });
  auto node_ids = ids_of(nodes->records);

  auto chains = read_chain_lines();
  if (!chains) return std::unexpected(std::move(chains.error()));
  std::erase_if(chains->records, [&](ChainLine& line) {
    if (!strip_chat(line.provenance, chat_id)) return true;
    if (!node_ids.contains(line.conclusion)) return true;
    return !std::ranges::all_of(line.premises, [&](const std::string& p) { return node_ids.contains(p); });
  });

  if (auto ok = jsonio::rewrite_jsonl(nodes_path(), nodes->records); !ok) return ok;
  if (auto ok = jsonio::rewrite_jsonl(chains_path(), chains->records); !ok) return ok;
  return prune_positions(node_ids, ids_of(chains->records));
}

std::expected<void, StoreError> GraphStore::prune_positions(const std::unordered_set<std::string>& node_ids,
                                                            const std::unordered_set<std::string>& chain_ids) const {
  // A broken positions file is not this step's to repair: the view treats
  // it as no file and its next save replaces it.
  auto doc = jsonio::read_json<PositionsDoc>(positions_path());
  if (!doc || !doc->has_value()) return {};
  std::erase_if((*doc)->positions,
                [&](const auto& entry) { return !node_ids.contains(entry.first) && !chain_ids.contains(entry.first); });
  return jsonio::write_json_atomic(positions_path(), **doc);
}

}  // namespace veltrani::store
