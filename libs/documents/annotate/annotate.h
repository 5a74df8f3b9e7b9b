// What a session export shows of the learner's highlights and bookmarks.
//
// `collect` sorts a session's annotations, in stored order, into the
// highlights found in today's text (as byte ranges per message, with the
// noted ones listed), the highlights that no longer match (moved), and the
// bookmarks with the excerpt each one shows. Offsets are UTF-8 bytes into a
// message's anchoring text: its visible parts joined by "\n\n", as
// store::annotations::message_source builds it. `segments` (segments.h)
// then cuts those ranges into pieces that can be marked without breaking
// the Markdown around them.
//
// Pure functions over a loaded record: nothing is locked or written. The
// references in ExportAnnotations point into the record handed to collect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/session/annotations.h"
#include "store/session/record.h"

namespace veltrani::documents::annotate {

// A half-open byte range of a text with the colour it is marked in; the
// input and the output (a segment) of `segments`.
struct Highlight {
  std::size_t start = 0;
  std::size_t end = 0;
  store::HighlightColor color{store::HighlightColor::Key};

  friend bool operator==(const Highlight&, const Highlight&) = default;
};

struct Bookmark {
  const store::Annotation* annotation = nullptr;
  std::string excerpt;
};

struct ExportAnnotations {
  std::vector<const store::Annotation*> noted;  // placed highlights with a note
  std::vector<const store::Annotation*> moved;  // highlights not placed, notes or not
  std::vector<Bookmark> bookmarks;
  // Message id -> its placed highlights, in annotation order.
  std::unordered_map<std::string, std::vector<Highlight>> ranges_by_message;
};

// The words of `text` (split at runs of Unicode White_Space) joined by
// single spaces: the one-line form of quotes, notes, labels and excerpts.
std::string flat(std::string_view text);

// Bookmarks on a whole message show at most this many characters (Unicode
// scalar values) of it, then "…".
inline constexpr std::size_t kExcerptChars = 120;

ExportAnnotations collect(const store::SessionRecord& record);

}  // namespace veltrani::documents::annotate
