// The knowledge map as a notebook: propositions grouped by discipline
// (named ones by their label, "Unsorted" last), then by the source each was
// first extracted from (a study session or an imported notes file), each
// followed by the argument chains that conclude in it; then an index of the
// sessions and notes files. `render` writes it as Markdown ("notebook.md");
// the JSON document (document.h) reuses the reading, grouping, labels,
// chain sentences and index.
//
// Rebuilt from the stores on every call; nothing is cached, written or
// locked (map reads take no lock, session loads read the files directly).
// Names, statements, topics and labels are written as they are, without
// Markdown escaping.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "store/errors/store_error.h"
#include "store/graph/derive.h"
#include "store/graph/merged.h"
#include "store/graph/store.h"
#include "store/session/store.h"

namespace veltrani::documents::notebook {

// What a cluster key (a node's birthChat) stands for.
struct ClusterSource {
  struct Session {
    std::string title;
    std::optional<std::string> created_at;
  };
  struct Notes {
    std::string file_path;
    std::optional<std::string> imported_at;
  };
  std::variant<Session, Notes> value;

  // A notes file's final path component (the whole path when it has none);
  // a session's title, or "Untitled session" when it is blank.
  std::string label() const;
  bool is_notes() const { return std::holds_alternative<Notes>(value); }
  // The session's creation or the file's import time.
  const std::optional<std::string>& time() const;
};

// Key -> source: every notes source of the map, and the sessions named by
// some node's birthChat that could be loaded.
using SourceMap = std::unordered_map<std::string, ClusterSource>;

struct MapRead {
  store::GraphSnapshot snapshot;
  SourceMap sources;
};

// The map, restricted to one discipline when one is given ("unsorted": the
// nodes without any), with its sources. A node log, chain log or sources
// file that cannot be read is the error; a session that cannot be loaded
// is left out of the sources.
std::expected<MapRead, store::StoreError> read_map(const store::GraphStore& graph, const store::ChatStore& chats,
                                                   std::optional<std::string_view> discipline);

// One cluster: its key and the positions of its nodes in the node list.
struct Cluster {
  std::optional<std::string_view> key;
  std::vector<std::size_t> nodes;
};

struct DisciplineGroup {
  std::optional<std::string_view> label;  // none: "Unsorted"
  std::vector<Cluster> clusters;
};

// Groups by discipline label (labelled ones in byte order, then the
// unlabelled), clusters in order of first appearance, nodes in list order.
// The views point into `nodes` and the discipline catalogue.
std::vector<DisciplineGroup> discipline_groups(std::span<const store::MergedNode> nodes);

// "Other" without a key, "Removed session" for a key the map lacks.
std::string cluster_label(std::optional<std::string_view> key, const SourceMap& sources);

// Node id -> the node's stored name; an unknown id shows as itself.
class NameLookup {
 public:
  explicit NameLookup(std::span<const store::MergedNode> nodes);
  std::string_view operator()(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, std::string_view> names_;
};

// "P + Q → C" for entails (never with the attribution); otherwise
// "P supports C", "contradicts", "responds to", with " (attribution)"
// when it is not blank.
std::string chain_line(const store::MergedChain& chain, const NameLookup& resolve);

// The positions of the snapshot's chains by conclusion id, in chain order.
class ChainsByConclusion {
 public:
  explicit ChainsByConclusion(const store::GraphSnapshot& snapshot);
  std::span<const std::size_t> of(std::string_view node_id) const;

 private:
  std::unordered_map<std::string_view, std::vector<std::size_t>> index_;
};

struct IndexLine {
  std::string label;
  std::string date;  // empty when there is none
};

struct Index {
  std::vector<IndexLine> sessions;
  std::vector<IndexLine> files;
};

// The distinct birthChat sources that the map knows, each list sorted by
// date, then label.
Index index(std::span<const store::MergedNode> nodes, const SourceMap& sources);

// The first 10 bytes of a time text ("YYYY-MM-DD"), or the whole text when
// it is not longer or byte 10 does not start a character.
std::string_view date_of(std::string_view time);

inline constexpr std::string_view kEmptyMap =
    "\nYour knowledge map is empty \u2014 nothing has been extracted yet. Start a session or import notes to build it.\n";

std::string render(const store::GraphSnapshot& snapshot, const SourceMap& sources, std::string_view export_time);

// read_map, then render; `export_time` is the current time's ISO text.
std::expected<std::string, store::StoreError> build(const store::GraphStore& graph, const store::ChatStore& chats,
                                                    std::optional<std::string_view> discipline,
                                                    std::string_view export_time);

}  // namespace veltrani::documents::notebook
