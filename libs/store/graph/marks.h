// Node marks: the learner's highlights and explain requests carried over to
// the propositions they concern. A proposition is marked by a highlight or
// an explain request that lies on a message the proposition was extracted
// from and whose quoted text mentions its name or one of its aliases as a
// whole word, whatever the case. Highlights count by colour; a "confusing"
// highlight or an explain request makes the proposition shaky.
//
// Pure: the caller loads the session records; nothing here reads a file,
// locks or fails. A `Marker` serves many nodes over the same records and
// does the costly work (lower-casing quotes, re-finding anchors) once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"
#include "store/graph/merged.h"
#include "store/session/record.h"

namespace veltrani::store {

struct NodeMarks {
  std::uint32_t key = 0;
  std::uint32_t exam = 0;
  std::uint32_t confusing = 0;
  bool shaky = false;

  // {"highlights": {"key", "exam", "confusing"}, "shaky"}, in that order.
  core::Json to_value() const;

  friend bool operator==(const NodeMarks&, const NodeMarks&) = default;
};

// Chat id -> its loaded session record; chats that could not be loaded are
// simply absent.
using SessionRecords = std::unordered_map<std::string, SessionRecord>;

namespace marks {

// Whether `text` mentions `term` (trimmed of White_Space) as a whole word,
// under full Unicode lower-casing. Word characters are letters (the
// Alphabetic property) and numbers (Nd, Nl, No) of any script; everything
// else, the underscore included, is a boundary. Overlapping occurrences
// are all tried. An empty term never matches.
bool mentions(std::string_view text, std::string_view term);

NodeMarks node_marks(const MergedNode& node, const SessionRecords& records);
// The latest time, in Unix milliseconds, of a "confusing" highlight or an
// explain request that marks the node; absent when none carries a readable
// time.
std::optional<std::int64_t> shaky_mark_at(const MergedNode& node, const SessionRecords& records);

// The same two over many nodes, caching per record. Not thread-safe; the
// records must outlive it and stay unchanged.
class Marker {
 public:
  explicit Marker(const SessionRecords& records);
  ~Marker();
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

  NodeMarks node_marks(const MergedNode& node);
  std::optional<std::int64_t> shaky_mark_at(const MergedNode& node);

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

}  // namespace marks
}  // namespace veltrani::store
