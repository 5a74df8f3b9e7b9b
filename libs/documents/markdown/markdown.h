// A study session as one Markdown document: the title, the transcript with
// the learner's highlights marked by "==", the tutor's figures as SVG data
// addresses, then the references, the attachments, the notes on
// highlights, the highlights that moved, and the bookmarks, each section
// only when it has entries. Transcript text, quotes, notes and citations
// are written as they are; only attachment labels are escaped.
//
// The pieces are shared with the other session exports (the LaTeX export,
// the ZIP archive, the notebook's passages). Pure functions of the record
// and the citation style; nothing is locked or written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/annotate/annotate.h"
#include "documents/markdown/items.h"
#include "documents/markdown/listing.h"
#include "store/session/record.h"
#include "tools/citation/source.h"

namespace veltrani::documents::markdown {

std::string render_with(const store::SessionRecord& record, tools::citation::CitationStyle style);

// An item's text with its marks: the text itself when nothing is marked,
// else a marked copy.
class MarkedText {
 public:
  static MarkedText same(std::string_view text) { return MarkedText(text); }
  static MarkedText changed(std::string text) { return MarkedText(std::move(text)); }

  bool copied() const { return copy_.has_value(); }
  std::string_view view() const { return copy_ ? std::string_view(*copy_) : same_; }

 private:
  explicit MarkedText(std::string_view text) : same_(text) {}
  explicit MarkedText(std::string text) : copy_(std::move(text)) {}
  std::string_view same_;
  std::optional<std::string> copy_;
};

// `text` (the item's) with "==" around each segment of the highlights of
// the item's message that fall on it.
MarkedText marked(const annotate::ExportAnnotations& annotations, const ExportItem& item, std::string_view text);

// The session's cited works in `style`, sorted by their words (leading
// quotation marks and asterisks aside, case ignored), each once.
std::vector<std::string> reference_list(const store::SessionRecord& record, tools::citation::CitationStyle style);

// The labels of the listed attachments that the learner message
// `message_id` carries, in its order; views into `listing`.
std::vector<std::string_view> attached_labels(const store::SessionRecord& record,
                                              const std::vector<ListedAttachment>& listing,
                                              std::optional<std::string_view> message_id);

// A backslash before each of \ ` * _ [ ] < > # |.
std::string md_escape(std::string_view text);

// A file-name stem for the session's downloads: the title lower-cased,
// runs of anything but ASCII letters and digits turned into one "-";
// "session" when nothing is left.
std::string filename_slug(std::string_view title);

// "Key Idea or Definition", "Important or Exam", "Confusing or Question".
std::string_view color_title(store::HighlightColor color);

}  // namespace veltrani::documents::markdown
