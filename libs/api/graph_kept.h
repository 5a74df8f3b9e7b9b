// What GET /api/graph keeps between requests. The map screen asks for the
// whole map again and again while it rarely changes, and working the map
// out from its logs and sessions costs many times the reading of the logs.
// So the derived view is kept under the identities of the files it came
// from (the format stamp and the two logs), and the answer's text under
// those of everything else it says (the sessions, the sources, the
// positions). Only each proposition's "review" is worked out afresh at
// every request: it moves with the clock.
//
// A file changed within the last second is never trusted by its identity
// (its time stamps come from a coarse clock, so an in-place change of the
// same size within one tick could keep it); nothing read from it is kept. Every identity is
// taken before the file is read, so a file replaced in between is read
// again next time. An answer is therefore always the one the files give
// now. Safe from any thread; what it hands out never changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/graph/derive.h"
#include "store/graph/marks.h"
#include "store/graph/positions.h"
#include "store/graph/sources.h"
#include "store/graph/store.h"

namespace veltrani::api {

// A file's identity as a kept result depends on it. The change time is part
// of it, and decides whether the file has settled: unlike the modification
// time, nobody can set it back, so a file written again and then dated back
// to its former time still counts as changed.
struct FileProbe {
  enum class Kind { Missing, File, Other };
  Kind kind = Kind::Other;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;

  static FileProbe of(const std::filesystem::path& path);
  // Whether what was read from the file may be kept under this identity:
  // a missing file, or a regular one left unchanged for `window` (longer
  // than a tick of the clock that stamps the file's times).
  bool keepable(std::chrono::nanoseconds window) const;
  friend bool operator==(const FileProbe& a, const FileProbe& b) {
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
  }
};

// The format stamp, the node log and the chain log.
using GraphFiles = std::array<FileProbe, 3>;
GraphFiles probe_graph_files(const store::GraphStore& graph);

// The derived view with each node's distinct chats (first named first) and
// every chat the provenance names, once, in that order.
struct KeptView {
  store::GraphSnapshot view;
  std::vector<std::vector<const std::string*>> node_chats;
  std::vector<const std::string*> chats;
  std::vector<std::string> chat_ids;
};

// The answer's text, cut into pieces between entries, each with the places
// where a proposition's "review" goes (its offset in the piece and the
// node's index), and each node's shaky mark, which that review needs.
struct KeptText {
  struct Piece {
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> holes;
  };
  std::shared_ptr<const KeptView> map;
  std::shared_ptr<const store::SessionRecords> sessions;
  FileProbe sources;
  std::shared_ptr<const std::optional<store::PositionsDoc>> positions;
  std::vector<Piece> pieces;
  std::vector<std::optional<std::int64_t>> shaky;

  // Whether this text was written from exactly these inputs.
  bool written_from(const std::shared_ptr<const KeptView>& m, const std::shared_ptr<const store::SessionRecords>& s,
                    const FileProbe& src, const std::shared_ptr<const std::optional<store::PositionsDoc>>& p) const {
    return map == m && sessions == s && sources == src && positions == p;
  }
};

class KeptMap {
 public:
  // Files changed within `settle` are never trusted by their identity.
  explicit KeptMap(std::chrono::nanoseconds settle = std::chrono::seconds(1)) : settle_(settle) {}

  bool trusts(const FileProbe& file) const { return file.keepable(settle_); }
  bool trusts(const GraphFiles& files) const;

  // The view kept under exactly these files, or none.
  std::shared_ptr<const KeptView> view(const GraphFiles& files) const;
  void keep_view(const GraphFiles& files, std::shared_ptr<const KeptView> view);

  std::shared_ptr<const KeptText> text() const;
  void keep_text(std::shared_ptr<const KeptText> text);

 private:
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  GraphFiles files_{};
  std::shared_ptr<const KeptView> view_;
  std::shared_ptr<const KeptText> text_;
};

}  // namespace veltrani::api
