/*
 * Sorts a record's annotations for export and builds the excerpt each bookmark shows. collect
 * sends bookmarks to bookmark_excerpt and places the rest with locate_in_record; the results hold
 * pointers into the record, which must outlive them unchanged.
 */
#include "documents/annotate/annotate.h"

#include "core/utf8.h"
#include "store/session/locate.h"
#include "tools/unicode/unicode.h"

namespace veltrani::documents::annotate {
namespace {

// The first kExcerptChars characters of a flattened text, trailing white
// space dropped, then "…"; shorter texts as they are.
std::string excerpt_of(std::string text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < kExcerptChars) {
    core::utf8::decode_next(text, pos);
    ++count;
  }
  // Text of exactly kExcerptChars characters ends here too and gets no "…".
  if (pos >= text.size()) return text;
  std::string out(core::utf8::trim_end(std::string_view(text).substr(0, pos)));
  out += "\u2026";
  return out;
}

std::string bookmark_excerpt(const store::SessionRecord& record, const store::Anchor& anchor) {
  if (!anchor.quote.empty()) return flat(anchor.quote);
  auto source = store::annotations::message_source(record, anchor.message_id);
  // A bookmark whose message yields no source is still listed, with an empty excerpt.
  if (!source) return {};
  return excerpt_of(flat(*source));
}

}  // namespace

std::string flat(std::string_view text) { return tools::unicode::collapse_white_space(text); }

ExportAnnotations collect(const store::SessionRecord& record) {
  ExportAnnotations out;
  for (const auto& a : record.annotations) {
    if (a.kind == store::AnnotationKind::Bookmark) {
      out.bookmarks.push_back({&a, bookmark_excerpt(record, a.anchor)});
      continue;
    }
    auto located = store::annotations::locate_in_record(record, a.anchor);
    // No match, no colour or an empty range all count as moved, so every stored range has start <
    // end.
    if (!located || !a.color || located->start >= located->end) {
      out.moved.push_back(&a);
      continue;
    }
    out.ranges_by_message[a.anchor.message_id].push_back({located->start, located->end, *a.color});
    if (a.note) out.noted.push_back(&a);
  }
  return out;
}

}  // namespace veltrani::documents::annotate
