/*
 * Turns a stored session into a LaTeX document string and a list of SVG figures to ship beside it.
 * render_with walks the session's items in order and builds the body first, then write_sections
 * appends the closing lists to the same string. The preamble comes last because script_preamble
 * has to scan the finished, escaped title and body to learn which fonts they need. Annotations and
 * the attachment listing are gathered once up front and shared by the inline text and the closing
 * lists.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "documents/annotate/annotate.h"
#include "documents/latex_export/latex_export.h"
#include "documents/latex_export/guard.h"
#include "documents/markdown/items.h"
#include "documents/markdown/listing.h"
#include "documents/markdown/markdown.h"
#include "core/utf8.h"

namespace veltrani::documents::latex_export {
namespace {

// Goes into the document only when the session has at least one figure. The picking up of a PDF
// that it promises is done by the \IfFileExists test in the figure block of render_with.
constexpr std::string_view kFigureComment =
    "% Figures ship as SVG in figures/. pdfLaTeX cannot include SVG directly:\n"
    "% convert each to PDF beside it (e.g. rsvg-convert -f pdf -o figure-1.pdf\n"
    "% figure-1.svg) and the document picks it up; until then a placeholder\n"
    "% box names the file.\n";

// \pu is declared with \providecommand, so a definition already made by mhchem stays and the plain
// text fallback applies only without one.
constexpr std::string_view kPreamble =
    "\\documentclass{article}\n"
    "\\usepackage{amsmath}\n"
    "\\usepackage{amssymb}\n"
    "\\usepackage[version=4]{mhchem}\n"
    "\\usepackage{siunitx}\n"
    "\\usepackage{graphicx}\n"
    "\\usepackage{cancel}\n"
    "\\usepackage{xcolor}\n"
    "\\usepackage{soul}\n"
    "\\usepackage{hyperref}\n"
    "\\DeclareSIUnit\\molar{M}\n"
    "\\DeclareSIUnit\\atm{atm}\n"
    "\\DeclareSIUnit\\atmosphere{atm}\n"
    "\\DeclareSIUnit\\torr{Torr}\n"
    "\\DeclareSIUnit\\calorie{cal}\n"
    "\\DeclareSIUnit\\gauss{G}\n"
    "\\DeclareSIUnit\\amu{u}\n"
    "\\DeclareSIUnit\\atomicmassunit{u}\n"
    "\\DeclareSIPrefix\\quecto{q}{-30}\n"
    "\\DeclareSIPrefix\\ronto{r}{-27}\n"
    "\\DeclareSIPrefix\\ronna{R}{27}\n"
    "\\DeclareSIPrefix\\quetta{Q}{30}\n"
    "\\providecommand{\\pu}[1]{\\text{#1}}\n"
    "\\definecolor{velhlkey}{HTML}{FFE680}\n"
    "\\definecolor{velhlexam}{HTML}{FFC48A}\n"
    "\\definecolor{velhlconfusing}{HTML}{F8B8D0}\n";

// LaTeX keeps what each UTF-8 character stands for in "\u8:" + its bytes.
// The helper wraps that meaning for each listed character in a switch to
// the character's font encoding, so the body text stays in OT1 and the
// letter works wherever it stands: running text, verbatim, the boxes of a
// highlight. It runs at the start of the document, once the encodings'
// definitions are in.
constexpr std::string_view kEncodingHelper =
    "\\makeatletter\n"
    "\\DeclareRobustCommand\\vel@in[2]{{\\fontencoding{#1}\\selectfont#2}}\n"
    "\\newcommand\\vel@encoding[2]{\\edef\\vel@list{\\detokenize{#2}}\\@for\\vel@c:=\\vel@list\\do{%\n"
    "\\expandafter\\let\\csname vel@\\vel@c\\expandafter\\endcsname\\csname u8:\\vel@c\\endcsname\n"
    "\\expandafter\\edef\\csname u8:\\vel@c\\endcsname{\\noexpand\\vel@in{#1}"
    "{\\expandafter\\noexpand\\csname vel@\\vel@c\\endcsname}}}}\n";

// The preamble lines the document's own characters need beyond the fixed
// preamble, which stays byte for byte what it is for text it can set:
// font encodings for Latin letters outside OT1, Greek and Cyrillic, the
// CJK environment, and a code point marker for a character no font has
// that reached the text as itself. The CJK family follows the text:
// Korean Myeongjo when there is Hangul (its fonts also have ideographs and
// kana), Japanese Mincho when there is kana (Japanese forms of the
// ideographs), else the Chinese Song.
std::string script_preamble(std::string_view text) {
  // The order here is the order of the fontenc options and of the helper calls: a text with Latin,
  // Greek and Cyrillic letters loads T1,LGR,T2A,OT1.
  constexpr std::array<std::pair<guard::Coverage, std::string_view>, 3> kEncodings = {
      {{guard::Coverage::Latin, "T1"}, {guard::Coverage::Greek, "LGR"}, {guard::Coverage::Cyrillic, "T2A"}}};
  // Parallel to kEncodings: letters[k] holds the characters to be set in encoding k, so both
  // arrays must keep the same length and order.
  std::array<std::vector<char32_t>, 3> letters;
  std::vector<char32_t> missing;
  bool han = false;
  bool hangul = false;
  bool kana = false;
  // There is no increment in the loop header, so each path through the body has to move pos
  // forward.
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // decode_next moves pos past what it read. Bytes that do not decode are classified as the
    // replacement character instead of ending the scan.
    const char32_t c = core::utf8::decode_next(text, pos).value_or(core::utf8::kReplacement);
    const guard::Coverage coverage = guard::coverage(c);
    for (std::size_t k = 0; k < kEncodings.size(); ++k) {
      if (coverage == kEncodings[k].first) letters[k].push_back(c);
    }
    // Characters that escape_text already turned into a marker are plain ASCII by now and do not
    // get here. What remains is text such as U+017F, which escaping leaves as it is.
    if (coverage == guard::Coverage::None) missing.push_back(c);
    han = han || coverage == guard::Coverage::Han;
    // Tested by code point range, not by coverage. This flag loads nothing by itself; it only
    // picks the font once han or hangul is set. The ideographic full stop U+3002 lies outside the
    // range, so Chinese text that uses it keeps the Chinese font.
    kana = kana || (c >= 0x3040 && c <= 0x30FF);
    hangul = hangul || coverage == guard::Coverage::Hangul;
  }
  std::string out;
  std::string options;
  std::string calls;
  for (std::size_t k = 0; k < kEncodings.size(); ++k) {
    auto& list = letters[k];
    if (list.empty()) continue;
    // std::unique drops only neighbouring duplicates, so the sort must come first. It also makes
    // the output independent of the order in which letters appear in the text.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // The trailing comma is intended: "T2A," joins with the final OT1 to give [T2A,OT1].
    options += std::string(kEncodings[k].second) + ",";
    calls += "\\vel@encoding{" + std::string(kEncodings[k].second) + "}{";
    for (std::size_t i = 0; i < list.size(); ++i) {
      // \@for in the helper splits its list at commas, so the letters need one between them and
      // none at the end.
      if (i) calls += ',';
      core::utf8::append(calls, list[i]);
    }
    calls += "}";
  }
  if (!options.empty()) {
    // OT1 named last stays the text encoding.
    out += "\\usepackage[" + options + "OT1]{fontenc}\n";
    out += kEncodingHelper;
    // The helper opened with \makeatletter, and \makeatother may follow only after these calls:
    // \vel@encoding has an @ in its name and must be read while @ still counts as a letter.
    out += "\\AtBeginDocument{" + calls + "}\n\\makeatother\n";
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  for (char32_t c : missing) {
    const std::string code = guard::code_point(c);
    // substr(2) cuts the "U+", since \DeclareUnicodeCharacter takes bare hex digits: U+017F is
    // declared as 017F. The braces around the brackets keep "[" from being read as the start of an
    // optional argument.
    out += "\\DeclareUnicodeCharacter{" + code.substr(2) + "}{{[}" + code + "{]}}\n";
  }
  if (han || hangul) {
    // The environment is opened and closed through the document hooks, so it encloses the title
    // and the whole body without either having to mention it.
    out += "\\usepackage{CJKutf8}\n\\AtBeginDocument{\\begin{CJK}{UTF8}{";
    out += hangul ? "mj" : kana ? "min" : "gbsn";
    out += "}}\n\\AtEndDocument{\\end{CJK}}\n";
  }
  return out;
}

// The quote marks are LaTeX input and are added after escaping, so that escape_text does not see
// them.
std::string quoted_passage(std::string_view text) { return "``" + escape_text(annotate::flat(text)) + "''"; }

// An annotation without a colour gives an empty string.
std::string colour_title(const store::Annotation& a) {
  return a.color ? escape_text(markdown::color_title(*a.color)) : std::string();
}

// Appends to body in a fixed order: references, attachments, notes, moved passages, bookmarks. A
// section with no entries is left out entirely, heading included, because LaTeX stops with an
// error on an itemize that has no \item.
void write_sections(std::string& body, const store::SessionRecord& record, tools::citation::CitationStyle style,
                    const annotate::ExportAnnotations& annotations,
                    const std::vector<markdown::ListedAttachment>& listing) {
  if (auto refs = markdown::reference_list(record, style); !refs.empty()) {
    body += "\\section*{References}\n";
    // TeX resets \hangindent at the end of a paragraph, so it is set again for each reference, and
    // the blank line is what ends the paragraph.
    for (const auto& r : refs) body += "\\noindent\\hangindent=2em " + reference_tex(r) + "\n\n";
  }
  if (!listing.empty()) {
    body += "\\section*{Attachments}\nThe attached files ship beside this document in "
            "\\texttt{attachments/}.\n\\begin{itemize}\n";
    for (const auto& row : listing) {
      body += "\\item " + escape_text(row.label) + " (" + escape_text(row.summary()) + "): \\texttt{" +
              escape_text(row.archive_path) + "}\n";
    }
    body += "\\end{itemize}\n\n";
  }
  if (!annotations.noted.empty()) {
    body += "\\section*{Notes on highlights}\n\\begin{itemize}\n";
    for (const auto* a : annotations.noted) {
      body += "\\item " + quoted_passage(a->anchor.quote) + " (" + colour_title(*a) + "): " +
              escape_text(annotate::flat(a->note.value_or(""))) + "\n";
    }
    body += "\\end{itemize}\n\n";
  }
  if (!annotations.moved.empty()) {
    body += "\\section*{Moved passages}\nThese highlights no longer match the text they were made on:\n"
            "\\begin{itemize}\n";
    for (const auto* a : annotations.moved) {
      body += "\\item " + quoted_passage(a->anchor.quote) + " (" + colour_title(*a) + ")";
      // Unlike the entries of the notes section, a moved highlight is listed with or without a
      // note, so the colon is written only when there is one.
      if (a->note) body += ": " + escape_text(annotate::flat(*a->note));
      body += "\n";
    }
    body += "\\end{itemize}\n\n";
  }
  if (!annotations.bookmarks.empty()) {
    body += "\\section*{Bookmarks}\n\\begin{itemize}\n";
    for (const auto& b : annotations.bookmarks) {
      body += "\\item ";
      if (b.annotation->label) body += "\\textbf{" + escape_text(annotate::flat(*b.annotation->label)) + "}: ";
      // An empty anchor quote stands for a bookmark on the message as a whole. The excerpt is
      // quoted in both cases.
      if (b.annotation->anchor.quote.empty()) body += "whole message: ";
      body += quoted_passage(b.excerpt);
      if (b.annotation->note) body += " (" + escape_text(annotate::flat(*b.annotation->note)) + ")";
      body += "\n";
    }
    body += "\\end{itemize}\n\n";
  }
}

}  // namespace

// Splits at asterisks: even chunks are plain, odd ones italic. "A *B* C *D" gives "A ", "B", " C
// ", "D", so an unclosed asterisk makes the rest italic. Chunks are escaped one by one, which
// keeps the \textit around them intact.
std::string reference_tex(std::string_view reference) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t chunk = 0;; ++chunk) {
    const std::size_t star = reference.find('*', start);
    const std::string_view text = reference.substr(start, star == std::string_view::npos ? star : star - start);
    if (chunk % 2 == 0) {
      out += escape_text(text);
    } else if (!text.empty()) {
      out += "\\textit{" + escape_text(text) + "}";
    }
    // The break must come before start is moved: npos + 1 wraps to 0 and would start over from the
    // beginning.
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return out;
}

Export render_with(const store::SessionRecord& record, tools::citation::CitationStyle style) {
  Export result;
  const auto annotations = annotate::collect(record);
  const auto listing = markdown::attachment_listing(record);
  std::string body;
  for (const auto& item : markdown::located_items(record)) {
    switch (item.kind) {
      case markdown::ItemKind::Learner: {
        body += "\\subsection*{You}\n\n";
        // A learner message may consist of attachments alone. It then keeps its heading and the
        // list of labels.
        if (!item.text.empty()) body += part_tex(annotations, item, item.text) + "\n\n";
        auto labels = markdown::attached_labels(record, listing, item.message_id);
        if (!labels.empty()) {
          body += "\\textit{Attached:} ";
          for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) body += ", ";
            body += escape_text(labels[i]);
          }
          body += "\n\n";
        }
        break;
      }
      case markdown::ItemKind::Tutor:
        body += part_tex(annotations, item, item.text) + "\n\n";
        break;
      case markdown::ItemKind::Figure: {
        // Counted before the push, so the first figure is 1. The number names the file and also
        // appears in the placeholder text.
        const std::string n = std::to_string(result.figures.size() + 1);
        const std::string stem = "figures/figure-" + n;
        const std::string path = stem + ".svg";
        result.figures.push_back({path, std::string(item.text)});
        // The choice between picture and placeholder is made when the document is compiled, so
        // adding the PDF later needs no new export. The stem has no extension because the PDF and
        // the SVG share it.
        body += "\\begin{figure}[htbp]\n\\centering\n\\IfFileExists{" + stem + ".pdf}{\\includegraphics[width=\\linewidth]{" +
                stem + ".pdf}}{\\fbox{\\parbox{0.8\\linewidth}{\\centering Figure " + n + ": see \\texttt{" +
                escape_text(path) + "}}}}\n\\end{figure}\n\n";
        break;
      }
    }
  }
  write_sections(body, record, style, annotations, listing);
  // Blocks end in blank lines of their own. Cutting them here leaves exactly one blank line before
  // \end{document}, whichever block came last.
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\t' || body.back() == '\r')) {
    body.pop_back();
  }

  std::string& doc = result.document;
  doc = "% Exported from Veltrani.\n";
  if (!result.figures.empty()) doc += kFigureComment;
  doc += kPreamble;
  const std::string title = record.title.empty() ? std::string("Untitled session") : escape_text(record.title);
  // Title and body are scanned together, since one can decide the font of the other: a Hangul
  // title selects the Korean font for ideographs in the body. Both are already escaped, so letters
  // replaced by commands ask for no encoding.
  doc += script_preamble(title + body);
  doc += "\\title{" + title + "}\n\\date{}\n";
  doc += "\\begin{document}\n\\maketitle\n\n";
  doc += body;
  doc += "\n\n\\end{document}\n";
  return result;
}

}  // namespace veltrani::documents::latex_export
