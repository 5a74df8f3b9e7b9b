// `GraphStore`: the one entry point to the knowledge map's files in the
// data folder's "graph" folder: the append-only logs "nodes.jsonl",
// "chains.jsonl", "sessions.jsonl" and "coverage.jsonl", the sources table
// "sources.json", the view's "positions.json", and the format stamp.
//
// Every operation is synchronous and works on the files afresh; nothing is
// cached. Reads take no lock: appends are single writes and rewrites are
// atomic replacements, so a reader sees a whole file before or after.
// Every append and every read-modify-write (source upsert, removals,
// position saves and pruning) holds one lock per graph folder, shared by
// every GraphStore of that folder in the process, so that a removal cannot
// erase lines that a merge appended meanwhile and no write loses another.
// Every read and write passes the format guard (format.h) first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/data_dir.h"
#include "store/errors/store_error.h"
#include "store/graph/merged.h"
#include "store/graph/model.h"
#include "store/graph/positions.h"
#include "store/graph/render.h"
#include "store/graph/sources.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {

template <typename T>
using LedgerRead = jsonio::LedgerRead<T>;

class GraphStore {
 public:
  // The store over `data_dir.graph_dir()`; touches no file.
  explicit GraphStore(const core::DataDir& data_dir);
  // The store over a graph folder given directly.
  static GraphStore at(std::filesystem::path graph_dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path nodes_path() const { return dir_ / "nodes.jsonl"; }
  std::filesystem::path chains_path() const { return dir_ / "chains.jsonl"; }
  std::filesystem::path checkpoints_path() const { return dir_ / "sessions.jsonl"; }
  std::filesystem::path coverage_path() const { return dir_ / "coverage.jsonl"; }
  std::filesystem::path sources_path() const { return dir_ / "sources.json"; }
  std::filesystem::path positions_path() const { return dir_ / "positions.json"; }
  std::filesystem::path render_settings_path() const { return dir_ / "render-settings.json"; }

  // Raw logs: a missing file is an empty log; unreadable lines are skipped
  // and counted.
  std::expected<LedgerRead<NodeLine>, StoreError> read_node_lines() const;
  std::expected<LedgerRead<ChainLine>, StoreError> read_chain_lines() const;
  std::expected<LedgerRead<CheckpointRow>, StoreError> read_checkpoints() const;
  std::expected<LedgerRead<CoverageRow>, StoreError> read_coverage() const;

  // One write each; an empty list writes nothing (the guard still runs).
  std::expected<void, StoreError> append_node_lines(std::span<const NodeLine> lines) const;
  std::expected<void, StoreError> append_chain_lines(std::span<const ChainLine> lines) const;
  std::expected<void, StoreError> append_coverage_rows(std::span<const CoverageRow> rows) const;
  std::expected<void, StoreError> append_checkpoint(const CheckpointRow& row) const;

  // The folded map, each node (chain) once, in the order its id (key) first
  // occurs in the log. Unreadable lines play no part; chain lines without
  // premises are no chain.
  std::expected<std::vector<MergedNode>, StoreError> read_nodes_merged() const;
  std::expected<std::vector<MergedChain>, StoreError> read_chains_merged() const;

  // "sources.json", read strictly: any fault in it is Corrupt. Missing: empty.
  std::expected<SourceMap, StoreError> read_sources() const;
  // Adds or replaces the entry under its id; an entry with no extractions
  // keeps those of the entry it replaces.
  std::expected<void, StoreError> upsert_source(SourceEntry entry) const;

  // The latest modification time, in Unix milliseconds, of the four logs,
  // "sources.json", "positions.json" and "render-settings.json"; 0 when none
  // exists. Never fails. Kernel timestamps are coarse (a few ms), so equal
  // revisions do not prove that nothing changed.
  std::uint64_t revision() const;

  // Removes every line of node `id` and every chain line naming it, then
  // prunes the positions of ids that no longer exist.
  std::expected<void, StoreError> delete_node(std::string_view id) const;
  // Removes the chat's coverage rows and checkpoints; with `delete_nodes`,
  // also its provenance points, every line left without provenance, every
  // chain line naming a node that lost its last line, and their positions.
  std::expected<void, StoreError> delete_session(std::string_view chat_id, bool delete_nodes) const;

  // "positions.json": absent when missing or damaged (see positions.h).
  std::optional<PositionsDoc> load_positions() const;
  // Replaces "positions.json" under the folder's lock. Like every write, it
  // refuses a map stamped by a newer build (FormatTooNew), whose files this
  // build must leave alone; it never stamps the folder itself.
  std::expected<void, StoreError> save_positions(const PositionsDoc& doc) const;

  // "render-settings.json" (see render.h); saving refuses a newer map too.
  std::optional<RenderSettings> load_render_settings() const;
  std::expected<RenderSettings, StoreError> save_render_settings(const core::Json& value) const;

  // Holds the folder's write lock for a sequence of reads and appends that
  // must not interleave with other writers (the merge of findings).
  class Locked;
  Locked lock() const;

 private:
  explicit GraphStore(std::filesystem::path graph_dir, int);

  template <typename T>
  std::expected<LedgerRead<T>, StoreError> read_ledger(const std::filesystem::path& path) const;
  template <typename T>
  std::expected<void, StoreError> append_unlocked(const std::filesystem::path& path, std::span<const T> records) const;
  // Keeps only the positions of surviving node and chain ids; a missing or
  // damaged positions file is left alone. Called with the lock held.
  std::expected<void, StoreError> prune_positions(const std::unordered_set<std::string>& node_ids,
                                                  const std::unordered_set<std::string>& chain_ids) const;

  std::filesystem::path dir_;
  std::shared_ptr<std::mutex> mutex_;
};

class GraphStore::Locked {
 public:
  std::expected<void, StoreError> append_node_lines(std::span<const NodeLine> lines) const;
  std::expected<void, StoreError> append_chain_lines(std::span<const ChainLine> lines) const;
  std::expected<void, StoreError> append_coverage_rows(std::span<const CoverageRow> rows) const;

 private:
  friend class GraphStore;
  Locked(const GraphStore& store, std::unique_lock<std::mutex> lock) : store_(store), lock_(std::move(lock)) {}
  GraphStore store_;  // a copy: the lock may outlive the store it came from
  std::unique_lock<std::mutex> lock_;
};

}  // namespace veltrani::store
