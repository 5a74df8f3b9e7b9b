// A study session as a LaTeX document for pdfLaTeX: the Markdown of the
// messages (with TeX mathematics) converted to LaTeX body text, the
// learner's highlights as coloured soul spans, and the whole document with
// its fixed preamble, figures, references, attachments and annotations.
//
// Everything here is a pure function of its input: nothing is read,
// written or locked, and nothing fails. Unrecognised Markdown is escaped
// and kept as text; mathematics goes through verbatim only when the math
// allow-list (guard.h) accepts it, else it is shown as escaped typewriter
// text. Every recursive path stops at a fixed depth and writes deeper text
// plainly, so no message can exhaust the stack.
//
// `export` and `inline` are C++ keywords: the namespace is `exporter` and
// the span converter `inline_tex`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/annotate/annotate.h"
#include "documents/markdown/items.h"
#include "store/session/record.h"
#include "tools/citation/source.h"

namespace veltrani::documents::latex_export {

// Recursion limit of every nested construct (quotes, lists, bold, strike,
// emphasis, link text, the highlight spans' text commands).
inline constexpr int kMaxDepth = 64;
// LaTeX nests at most this many list environments (quotes included) before
// it stops with "Too deeply nested"; deeper ones keep just their text.
inline constexpr int kMaxListDepth = 4;

// The sentinels that carry highlight boundaries through the conversion.
inline constexpr char32_t kCloseSpan = U'\uE000';
inline constexpr char32_t kOpenKey = U'\uE001';
inline constexpr char32_t kOpenExam = U'\uE002';
inline constexpr char32_t kOpenConfusing = U'\uE003';

// Markdown blocks to LaTeX blocks separated by blank lines.
std::string md_to_tex(std::string_view markdown);
// One span of inline Markdown (positions count code points).
std::string inline_tex(std::string_view span);
std::string escape_text(std::string_view text);
std::string escape_url(std::string_view url);
std::string display_math(std::string_view math);
std::string inline_env(std::string_view content);
std::string neutralized_block(std::string_view math);

struct ListMarker {
  std::size_t indent = 0;  // bytes of leading white space
  bool ordered = false;
  std::string_view text;  // after the marker and its space

  friend bool operator==(const ListMarker&, const ListMarker&) = default;
};
std::optional<ListMarker> list_marker(std::string_view line);
std::string list_tex(const std::vector<std::string_view>& lines);
std::vector<std::string> table_cells(std::string_view row);

struct Link {
  std::u32string text;
  std::u32string url;
  std::size_t after = 0;  // the position after the ")"
};
std::optional<Link> link_at(std::u32string_view chars, std::size_t pos);

// One text part of a message with its highlights as "\hl" spans.
std::string part_tex(const annotate::ExportAnnotations& annotations, const markdown::ExportItem& item,
                     std::string_view text);
// LaTeX that can stand inside "\hl{...}".
std::string soul_safe(std::string_view tex);

struct Figure {
  std::string path;  // "figures/figure-N.svg"
  std::string svg;
};

struct Export {
  std::string document;
  std::vector<Figure> figures;
};

Export render_with(const store::SessionRecord& record, tools::citation::CitationStyle style);
// A formatted reference (titles between "*") as LaTeX.
std::string reference_tex(std::string_view reference);

}  // namespace veltrani::documents::latex_export
