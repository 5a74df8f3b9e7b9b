/*
 * Builds the Markdown export of a session as one growing string. render_with collects the
 * annotations and the attachment listing once, walks the located items in order, and lets
 * write_sections append the closing lists from the same data. Learner and tutor text passes
 * through marked, which turns message-wide highlight ranges into offsets within one item. Some
 * results are views into the item text or the listing, so these must stay alive while the results
 * are in use.
 */
#include "documents/markdown/markdown.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "documents/annotate/segments.h"
#include "core/utf8.h"
#include "tools/citation/citation.h"
#include "tools/citation/session_sources.h"
#include "tools/unicode/unicode.h"

namespace veltrani::documents::markdown {
namespace {

std::string base64(std::string_view bytes) {
  // Each group of 3 bytes, or what is left of one, gives 4 characters: 5 bytes need 4 * ((5 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// What a reference sorts by: its letters, digits and white space, lower-cased,
// after any leading quotation marks and asterisks.
std::string sort_key(std::string_view citation) {
  std::size_t pos = 0;
  while (pos < citation.size()) {
    // next runs ahead of pos, so the character that ends this loop is still there for the loop
    // below.
    std::size_t next = pos;
    auto c = core::utf8::decode_next(citation, next);
    if (!c || (*c != U'"' && *c != U'*' && *c != U'\u201C')) break;
    pos = next;
  }
  std::string kept;
  while (pos < citation.size()) {
    const std::size_t from = pos;
    auto c = core::utf8::decode_next(citation, pos);
    // Punctuation and undecodable bytes are dropped while the spaces around them stay: "Lee, Kim."
    // gives "lee kim".
    if (c && (tools::unicode::is_alphanumeric(*c) || core::utf8::is_white_space(*c))) {
      kept.append(citation.substr(from, pos - from));
    }
  }
  return tools::unicode::to_lower(kept);
}

// An archive path inside "<...>" of a link: its angle brackets escaped
// (line breaks cannot occur; the file name has none).
std::string link_target(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Backslashes are left alone because archive_file_name has already replaced them in the
    // listing's paths.
    if (c == '<' || c == '>') out += '\\';
    out += c;
  }
  return out;
}

void write_sections(std::string& out, const store::SessionRecord& record, tools::citation::CitationStyle style,
                    const annotate::ExportAnnotations& annotations, const std::vector<ListedAttachment>& listing) {
  if (auto refs = reference_list(record, style); !refs.empty()) {
    out += "## References\n\n";
    for (const auto& r : refs) out += "- " + r + "\n";
    out += "\n";
  }
  if (!listing.empty()) {
    out += "## Attachments\n\n";
    for (const auto& row : listing) {
      out += "- [" + md_escape(row.label) + "](<" + link_target(row.archive_path) + ">) (" + row.summary() + ")\n";
    }
    out += "\n";
  }
  if (!annotations.noted.empty()) {
    out += "## Notes on highlights\n\n";
    for (const auto* a : annotations.noted) {
      // The color and the note are read without a check, so every entry of noted must carry both;
      // the moved entries below are tested for each.
      out += "- \"" + annotate::flat(a->anchor.quote) + "\" (" + std::string(color_title(*a->color)) +
             "): " + annotate::flat(*a->note) + "\n";
    }
    out += "\n";
  }
  if (!annotations.moved.empty()) {
    out += "## Moved passages\n\nThese highlights no longer match the text they were made on:\n\n";
    for (const auto* a : annotations.moved) {
      out += "- \"" + annotate::flat(a->anchor.quote) + "\"";
      if (a->color) out += " (" + std::string(color_title(*a->color)) + ")";
      if (a->note) out += ": " + annotate::flat(*a->note);
      out += "\n";
    }
    out += "\n";
  }
  if (!annotations.bookmarks.empty()) {
    out += "## Bookmarks\n\n";
    for (const auto& b : annotations.bookmarks) {
      out += "- ";
      if (b.annotation->label) out += "**" + annotate::flat(*b.annotation->label) + "**: ";
      if (b.annotation->anchor.quote.empty()) out += "whole message: ";
      out += "\"" + b.excerpt + "\"";
      if (b.annotation->note) out += " (" + annotate::flat(*b.annotation->note) + ")";
      out += "\n";
    }
    out += "\n";
  }
}

}  // namespace

std::string_view color_title(store::HighlightColor color) {
  switch (color.value) {
    case store::HighlightColor::Key: return "Key Idea or Definition";
    case store::HighlightColor::Exam: return "Important or Exam";
    case store::HighlightColor::Confusing: return "Confusing or Question";
  }
  return "";
}

std::string render_with(const store::SessionRecord& record, tools::citation::CitationStyle style) {
  const auto annotations = annotate::collect(record);
  const auto listing = attachment_listing(record);
  std::string out = "# " + (record.title.empty() ? std::string("Untitled session") : record.title) + "\n\n";
  unsigned figures = 0;
  for (const auto& item : located_items(record)) {
    switch (item.kind) {
      case ItemKind::Learner: {
        out += "## You\n\n";
        // A message with attachments but no text still gets its heading and the attached line.
        if (!item.text.empty()) {
          // A changed result owns its text, so the view is used up within this statement, while
          // the temporary MarkedText is still alive.
          out += marked(annotations, item, item.text).view();
          out += "\n\n";
        }
        auto labels = attached_labels(record, listing, item.message_id);
        if (!labels.empty()) {
          out += "*Attached: ";
          for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) out += ", ";
            out += md_escape(labels[i]);
          }
          out += "*\n\n";
        }
        break;
      }
      case ItemKind::Tutor:
        out += marked(annotations, item, item.text).view();
        out += "\n\n";
        break;
      case ItemKind::Figure:
        out += "![Figure " + std::to_string(++figures) + "](data:image/svg+xml;base64," + base64(item.text) + ")\n\n";
        break;
    }
  }
  write_sections(out, record, style, annotations, listing);
  return out;
}

// Ranges count from the start of the whole message, while text starts at item.offset, so each
// range is clipped and shifted first. When the item has no message id, or no segment results, the
// result borrows text and the caller must keep it alive.
MarkedText marked(const annotate::ExportAnnotations& annotations, const ExportItem& item, std::string_view text) {
  if (!item.message_id) return MarkedText::same(text);
  auto it = annotations.ranges_by_message.find(std::string(*item.message_id));
  if (it == annotations.ranges_by_message.end()) return MarkedText::same(text);
  // Signed: a range may start before the item's text.
  const auto offset = static_cast<std::int64_t>(item.offset);
  const auto span_end = offset + static_cast<std::int64_t>(text.size());
  std::vector<annotate::Highlight> ranges;
  for (const auto& r : it->second) {
    const auto start = static_cast<std::int64_t>(r.start), end = static_cast<std::int64_t>(r.end);
    // Range ends are exclusive, so a range that merely touches the item is skipped.
    if (start >= span_end || end <= offset) continue;
    // For an item at offset 17 with 10 bytes, the range 20 to 40 becomes 3 to 10: 20 - 17 = 3, and
    // the end is cut to 27 before the shift.
    ranges.push_back({static_cast<std::size_t>(std::max<std::int64_t>(start - offset, 0)),
                      static_cast<std::size_t>(std::min(end, span_end) - offset), r.color});
  }
  const auto segs = annotate::segments(text, ranges);
  if (segs.empty()) return MarkedText::same(text);
  std::string out;
  out.reserve(text.size() + 4 * segs.size());
  std::size_t pos = 0;
  for (const auto& s : segs) {
    // pos only moves forward, so segments must come in order without overlap; a start before pos
    // would wrap the unsigned subtraction.
    out.append(text.substr(pos, s.start - pos));
    out += "==";
    out.append(text.substr(s.start, s.end - s.start));
    out += "==";
    pos = s.end;
  }
  out.append(text.substr(pos));
  return MarkedText::changed(std::move(out));
}

std::vector<std::string> reference_list(const store::SessionRecord& record, tools::citation::CitationStyle style) {
  struct Entry {
    std::string key;
    std::string text;
  };
  std::vector<Entry> entries;
  for (const auto& source : tools::citation::session_sources(record)) {
    std::string text = tools::citation::citation(source, style);
    // Braces evaluate left to right, so the key is built before text is moved away.
    entries.push_back({sort_key(text), std::move(text)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> out;
  for (auto& e : entries) {
    // Only the last kept text is compared, so a repeat is dropped when the sort has left it next
    // to its twin. Sources that format to the same text count as one work.
    if (!out.empty() && out.back() == e.text) continue;
    out.push_back(std::move(e.text));
  }
  return out;
}

std::vector<std::string_view> attached_labels(const store::SessionRecord& record,
                                              const std::vector<ListedAttachment>& listing,
                                              std::optional<std::string_view> message_id) {
  std::vector<std::string_view> out;
  if (!message_id) return out;
  for (const auto& m : record.messages) {
    const auto* u = m.user();
    if (u == nullptr || u->id != *message_id) continue;
    for (std::string_view id : u->attachment_ids()) {
      // Rows are matched by attachment id, so a file sent twice finds its own row each time. An id
      // with no row, such as an unsent attachment, is skipped.
      auto row = std::find_if(listing.begin(), listing.end(), [&](const ListedAttachment& l) { return l.attachment->id == id; });
      if (row != listing.end()) out.push_back(row->label);
    }
    break;
  }
  return out;
}

std::string md_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so they never match and
    // stay together.
    if (std::string_view("\\`*_[]<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string filename_slug(std::string_view title) {
  const std::string lower = tools::unicode::to_lower(core::utf8::trim(title));
  std::string out;
  bool dash = false;  // a "-" is owed before the next kept character
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t from = pos;
    auto c = core::utf8::decode_next(lower, pos);
    // A character is kept only if it took one byte, so accented letters act as separators:
    // "Ünïcödé" gives "n-c-d".
    const bool keep = pos - from == 1 && c && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'));
    if (!keep) {
      dash = true;
      continue;
    }
    // Writing the dash late means none appears at either end: "--Hello,   World--" gives
    // "hello-world".
    if (dash && !out.empty()) out += '-';
    dash = false;
    out += static_cast<char>(*c);
  }
  return out.empty() ? "session" : out;
}

}  // namespace veltrani::documents::markdown
