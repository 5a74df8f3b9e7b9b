/*
 * Checks the export by comparing its output with exact strings, from single escaping calls up to a
 * whole session. Sessions are written as JSON and parsed by record, then passed to render_with.
 * The small cases spell out the expected text here, while the full session is compared with a
 * golden file. The last test cuts out the part between the fixed preamble and the title, to see
 * which lines each script adds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "documents/latex_export/latex_export.h"
#include "documents/zip/testing/peers.h"
#include "core/json.h"

namespace veltrani::documents::latex_export {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function with a
// result cannot do. The messages print the JSON or the parse error, so a badly written fixture can
// be told from a failing export.
store::SessionRecord record(const std::string& json) {
  auto doc = core::parse_json(json);
  EXPECT_TRUE(doc) << json;
  auto parsed = store::SessionRecord::from_json(std::move(*doc));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return std::move(*parsed);
}

// Compares with testdata/NAME; VELTRANI_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(VELTRANI_TESTDATA_DIR) / name;
  // Only the presence of the variable counts, so setting it to 0 or to nothing rewrites the file
  // as well. In such a run the comparison below reads back what was just written, so look at the
  // changed file before keeping it.
  if (std::getenv("VELTRANI_UPDATE_GOLDEN") != nullptr) zip::testing::write_file(path, actual);
  EXPECT_EQ(actual, zip::testing::read_file(path)) << name;
}

// A separate copy of the exporter's preamble, so that a change there fails here until it is
// repeated on purpose. The raw string starts right after the parenthesis and ends with a line
// break, which matches the exporter's text byte for byte.
constexpr std::string_view kPreamble = R"(\documentclass{article}
\usepackage{amsmath}
\usepackage{amssymb}
\usepackage[version=4]{mhchem}
\usepackage{siunitx}
\usepackage{graphicx}
\usepackage{cancel}
\usepackage{xcolor}
\usepackage{soul}
\usepackage{hyperref}
\DeclareSIUnit\molar{M}
\DeclareSIUnit\atm{atm}
\DeclareSIUnit\atmosphere{atm}
\DeclareSIUnit\torr{Torr}
\DeclareSIUnit\calorie{cal}
\DeclareSIUnit\gauss{G}
\DeclareSIUnit\amu{u}
\DeclareSIUnit\atomicmassunit{u}
\DeclareSIPrefix\quecto{q}{-30}
\DeclareSIPrefix\ronto{r}{-27}
\DeclareSIPrefix\ronna{R}{27}
\DeclareSIPrefix\quetta{Q}{30}
\providecommand{\pu}[1]{\text{#1}}
\definecolor{velhlkey}{HTML}{FFE680}
\definecolor{velhlexam}{HTML}{FFC48A}
\definecolor{velhlconfusing}{HTML}{F8B8D0}
)";

// With no messages the body is empty, so the blank line after \maketitle and the one before
// \end{document} meet, which gives the four line breaks in a row. The empty title falls back to
// "Untitled session", and there is no figure comment.
TEST(LatexDocument, AnEmptySessionIsThePreambleAlone) {
  auto out = render_with(record(R"({"id":"s0","title":"","messages":[]})"), tools::citation::CitationStyle());
  EXPECT_EQ(out.document, "% Exported from Veltrani.\n" + std::string(kPreamble) +
                              "\\title{Untitled session}\n\\date{}\n\\begin{document}\n\\maketitle\n\n\n\n\\end{document}\n");
  EXPECT_TRUE(out.figures.empty());
}

TEST(LatexDocument, FiguresAreNumberedAndAnnounced) {
  // The number goes into both the message id and the SVG's own id, so the checks below can tell
  // whether the figures kept their order and their content.
  auto figure = [](std::string n) {
    return R"({"role":"custom","id":"k)" + n + R"(","customType":"subagent-steer","content":"",)"
           R"("details":{"kind":"visual","result":{"svg":"<svg id=')" + n + R"('/>"}}})";
  };
  // The title holds & and %, which are special in LaTeX, and shows that it is escaped on its way
  // into \title.
  auto out = render_with(record(R"({"id":"s1","title":"Cells & 50%","messages":[)" + figure("1") + "," + figure("2") + "]}"),
                         tools::citation::CitationStyle());
  // ASSERT stops the test here, because the lines below index both figures.
  ASSERT_EQ(out.figures.size(), 2u);
  EXPECT_EQ(out.figures[0].path, "figures/figure-1.svg");
  EXPECT_EQ(out.figures[0].svg, "<svg id='1'/>");
  EXPECT_EQ(out.figures[1].path, "figures/figure-2.svg");
  // The document is compared in two pieces, this head and everything after it, so that no part
  // goes unchecked and a failure shows which half differs. The figure comment has to stand before
  // \documentclass.
  const std::string head =
      "% Exported from Veltrani.\n"
      "% Figures ship as SVG in figures/. pdfLaTeX cannot include SVG directly:\n"
      "% convert each to PDF beside it (e.g. rsvg-convert -f pdf -o figure-1.pdf\n"
      "% figure-1.svg) and the document picks it up; until then a placeholder\n"
      "% box names the file.\n" +
      std::string(kPreamble) + "\\title{Cells \\& 50\\%}\n\\date{}\n\\begin{document}\n\\maketitle\n\n";
  EXPECT_EQ(out.document.substr(0, head.size()), head);
  // The last figure is followed by a single blank line: the exporter trims the end of the body and
  // writes its own spacing before \end{document}.
  EXPECT_EQ(out.document.substr(head.size()),
            "\\begin{figure}[htbp]\n\\centering\n\\IfFileExists{figures/figure-1.pdf}{\\includegraphics[width=\\linewidth]"
            "{figures/figure-1.pdf}}{\\fbox{\\parbox{0.8\\linewidth}{\\centering Figure 1: see "
            "\\texttt{figures/figure-1.svg}}}}\n\\end{figure}\n\n"
            "\\begin{figure}[htbp]\n\\centering\n\\IfFileExists{figures/figure-2.pdf}{\\includegraphics[width=\\linewidth]"
            "{figures/figure-2.pdf}}{\\fbox{\\parbox{0.8\\linewidth}{\\centering Figure 2: see "
            "\\texttt{figures/figure-2.svg}}}}\n\\end{figure}\n\n\\end{document}\n");
}

TEST(LatexDocument, References) {
  // In order: a closed pair with an ampersand inside the italics, an asterisk left open that runs
  // to the end, an empty pair that leaves no trace, and a lone asterisk that yields nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Young, A. (2020). *Zeta & transport*. Cell.", "Young, A. (2020). \\textit{Zeta \\& transport}. Cell."},
      {"A *B* C *D", "A \\textit{B} C \\textit{D}"},
      {"A **B", "A B"},
      {"*", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reference_tex(in), out) << in;
}

// The learner and the tutor, a figure, references in each style's form,
// attachments (one sent twice, one named to climb out), highlights with
// notes, moved ones, and bookmarks.
const char* const kSession = R"({
  "id": "s1", "title": "Cell membranes: week 3!", "createdAt": "2024-03-05T10:00:00.000Z",
  "messages": [
    {"role": "user", "id": "u1", "content": "What does the **membrane** do with H$_2$O?",
     "attachmentIds": ["att1", "att2", "att3"]},
    {"role": "assistant", "id": "a1", "content": [
      {"type": "text", "text": "# Membranes\n\nIt *controls* what enters: $\\Delta G < 0$ and \\ce{H2O}.\n\n| a | b |\n|---|---|\n| 1 | 2 |"},
      {"type": "text", "text": "- first\n- second\n\n> quoted\n\n```\ncode & 50%\n```"}]},
    {"role": "custom", "id": "k1", "customType": "subagent-steer", "content": "",
     "details": {"kind": "visual", "result": {"svg": "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"1\"/></svg>"}}},
    {"role": "custom", "id": "k3", "customType": "subagent-steer", "content": "", "details": {"kind": "research", "result": {
      "citedSources": [
        {"kind": "article", "title": "Zeta & transport", "authors": [{"family": "Young", "given": "Ann"}],
         "date": {"year": 2020}, "container": "Cell Journal"},
        {"kind": "webPage", "title": "Membranes explained", "container": "Bio Site", "url": "https://bio.example/m_1"}]}}},
    {"role": "user", "id": "u2", "content": "", "attachmentIds": ["att3"]}
  ],
  "annotations": [
    {"id":"h1","kind":"highlight","color":"exam","anchor":{"messageId":"u1","quote":"membrane","start":0,"end":0},"note":"check\nthis"},
    {"id":"h2","kind":"highlight","color":"key","anchor":{"messageId":"a1","quote":"controls","start":0,"end":0}},
    {"id":"h3","kind":"highlight","color":"confusing","anchor":{"messageId":"a1","quote":"second","start":0,"end":0}},
    {"id":"h4","kind":"highlight","color":"key","anchor":{"messageId":"a1","quote":"vanished text","start":0,"end":0}},
    {"id":"h5","kind":"highlight","color":"exam","anchor":{"messageId":"a1","quote":"gone & away","start":0,"end":0},"note":"was_here"},
    {"id":"b1","kind":"bookmark","anchor":{"messageId":"a1","quote":"It  controls"},"label":"Key\npoint","note":"n1"},
    {"id":"b2","kind":"bookmark","anchor":{"messageId":"u1","quote":""}}
  ],
  "attachments": [
    {"id": "att1", "name": "report_v[1].pdf", "kind": "file", "path": "s1/report_v[1].pdf", "size": 2048,
     "mime": "application/pdf", "sent": true},
    {"id": "att2", "name": "../../etc/passwd", "kind": "file", "path": "s2/passwd", "size": 10, "sent": true},
    {"id": "att3", "name": "lab", "kind": "folder", "path": "s3/lab", "size": 1536, "fileCount": 2, "sent": true}
  ]
})";

// After an intended change in the output, session.tex has to be regenerated. The checks below the
// golden comparison hold apart from that file, so they still catch a wrong result that was written
// into it.
TEST(LatexDocument, AWholeSession) {
  const auto session = record(kSession);
  auto out = render_with(session, tools::citation::CitationStyle());
  expect_golden("session.tex", out.document);
  // The session has two custom messages, but only the one of kind "visual" becomes a figure. The
  // "research" one supplies cited sources.
  ASSERT_EQ(out.figures.size(), 1u);
  // Bookmarks are the last section and the session has two, so the document must close with their
  // list.
  EXPECT_TRUE(out.document.ends_with("\\end{itemize}\n\n\\end{document}\n"));
  // Another style changes the references only.
  auto mla = render_with(session, tools::citation::CitationStyle::Mla);
  // Makes sure the style has an effect at all; without this, the next check would also pass if the
  // style were ignored.
  EXPECT_NE(mla.document, out.document);
  // Compares what stands before the references heading, which includes the preamble and the
  // conversation. The sections after the references are not covered by this comparison.
  EXPECT_EQ(mla.document.substr(0, mla.document.find("\\section*{References}")),
            out.document.substr(0, out.document.find("\\section*{References}")));
}

// Calls the conversion functions directly, without a session. Each context needs its own form of
// the marker: braced brackets in running text, plain ones in verbatim, and percent-encoded bytes
// in an address.
TEST(LatexDocument, ACharacterNoFontHasShowsItsCodePoint) {
  // The marker is written with at least four hex digits, as in U+0645, and with five where the
  // code point needs them, as in U+1F600. Neighbouring characters get one marker each and are not
  // merged.
  const std::pair<std::string_view, std::string_view> text[] = {
      {"a\U0001F600b", "a{[}U+1F600{]}b"},
      {"\u0645\u0627\u0621", "{[}U+0645{]}{[}U+0627{]}{[}U+0621{]}"},
      {"\uE005 \u3400", "{[}U+E005{]} {[}U+3400{]}"},
      // Letters some font has stay themselves; the preamble loads the font.
      {"\u0416 \u03AE \u4E2D \uD55C \u00F0", "\u0416 \u03AE \u4E2D \uD55C \u00F0"},
      // The Latin range stays as it is written; the preamble shows these.
      {"\u017F\u0126", "\u017F\u0126"},
  };
  for (const auto& [in, out] : text) EXPECT_EQ(escape_text(in), out) << in;
  // The marker stays text after a line break and an item, where a bare "["
  // would open an optional argument.
  EXPECT_EQ(md_to_tex("a  \n\U0001F600 b\n\n- \U0001F600"),
            "a \\\\\n{[}U+1F600{]} b\n\n\\begin{itemize}\n\\item {[}U+1F600{]}\n\\end{itemize}");
  // Verbatim text takes no commands: the plain code point.
  EXPECT_EQ(md_to_tex("```\nx \U0001F600 \u0416\n```"), "\\begin{verbatim}\nx [U+1F600] \u0416\n\\end{verbatim}");
  // Mathematics with such characters is shown as text, through the same table.
  EXPECT_EQ(inline_tex("$\u03B1 + \U0001F600$"), "\\texttt{\\$\\ensuremath{\\alpha} + {[}U+1F600{]}\\$}");
  // Addresses keep the characters that compiled before and percent-encode
  // the others, which CJK text would otherwise break.
  EXPECT_EQ(escape_url("https://x.org/caf\u00E9/\u041E/\U0001F600 a"),
            "https://x.org/caf\u00E9/%D0%9E/%F0%9F%98%80%20a");
}

// The lines between the fixed preamble and the title.
std::string script_lines(const std::string& document) {
  // Fits documents without figures only: the figure comment would stand between the first line and
  // the preamble, and the starts_with check would fail.
  const std::string head = "% Exported from Veltrani.\n" + std::string(kPreamble);
  EXPECT_TRUE(document.starts_with(head)) << document;
  // The end is the first "\title{", so the length is its position minus the length of the head. An
  // empty result means that the text added nothing to the preamble.
  return document.substr(head.size(), document.find("\\title{") - head.size());
}

std::string one_message(std::string_view title, std::string_view text) {
  // Built as a JSON value and dumped, not pasted together as a string, so quotes, backslashes and
  // line breaks in the arguments are escaped by the library.
  core::Json doc = {{"id", "s1"},
                    {"title", title},
                    {"messages", core::Json::array({{{"role", "user"}, {"id", "u1"}, {"content", text}}})}};
  return render_with(record(doc.dump()), tools::citation::CitationStyle()).document;
}

TEST(LatexDocument, ThePreambleGainsOnlyWhatTheTextNeeds) {
  // Spelled out again instead of taken from the exporter, and expected once per document however
  // many encodings are loaded.
  const std::string helper =
      "\\makeatletter\n"
      "\\DeclareRobustCommand\\vel@in[2]{{\\fontencoding{#1}\\selectfont#2}}\n"
      "\\newcommand\\vel@encoding[2]{\\edef\\vel@list{\\detokenize{#2}}\\@for\\vel@c:=\\vel@list\\do{%\n"
      "\\expandafter\\let\\csname vel@\\vel@c\\expandafter\\endcsname\\csname u8:\\vel@c\\endcsname\n"
      "\\expandafter\\edef\\csname u8:\\vel@c\\endcsname{\\noexpand\\vel@in{#1}"
      "{\\expandafter\\noexpand\\csname vel@\\vel@c\\endcsname}}}}\n";
  // Title and text are separate fields because both are scanned: the Cyrillic case merges letters
  // from the two into one sorted list, where U+041F occurs in both but is listed once. The row
  // with the emoji expects no lines, since those characters are ASCII markers before the scan. An
  // empty title adds nothing, as its replacement is plain ASCII.
  const struct {
    std::string_view title;
    std::string_view text;
    // A std::string and not a view like the others, because the expected lines are joined from
    // helper at run time and the row has to own the result.
    std::string lines;
  } cases[] = {
      // What compiled before keeps the fixed preamble byte for byte.
      {"Caf\u00E9", "na\u00EFve \u0141\u00F3d\u017A \u03B1\u2192\u03B2 \u2014 \u20AC", ""},
      {"", "\U0001F600 \uE005 \u0645", ""},
      {"\u041F\u0440\u0438", "\u0432\u0435\u0442 \u041F",
       "\\usepackage[T2A,OT1]{fontenc}\n" + helper +
           "\\AtBeginDocument{\\vel@encoding{T2A}{\u041F,\u0432,\u0435,\u0438,\u0440,\u0442}}\n\\makeatother\n"},
      // Only the Greek letters the symbol map has no command for stay letters.
      {"", "\u0391\u03B8\u03AE\u03BD\u03B1",
       "\\usepackage[LGR,OT1]{fontenc}\n" + helper + "\\AtBeginDocument{\\vel@encoding{LGR}{\u0391,\u03AE}}\n\\makeatother\n"},
      {"", "\u00F0 \u017F \u03AC \u0436",
       "\\usepackage[T1,LGR,T2A,OT1]{fontenc}\n" + helper +
           "\\AtBeginDocument{\\vel@encoding{T1}{\u00F0}\\vel@encoding{LGR}{\u03AC}\\vel@encoding{T2A}{\u0436}}\n"
           "\\makeatother\n\\DeclareUnicodeCharacter{017F}{{[}U+017F{]}}\n"},
      {"", "\u4E2D\u6587\u3002",
       "\\usepackage{CJKutf8}\n\\AtBeginDocument{\\begin{CJK}{UTF8}{gbsn}}\n\\AtEndDocument{\\end{CJK}}\n"},
      {"", "\u4E2D\u6587 \u3072\u3089\u304C\u306A",
       "\\usepackage{CJKutf8}\n\\AtBeginDocument{\\begin{CJK}{UTF8}{min}}\n\\AtEndDocument{\\end{CJK}}\n"},
      {"\uD55C\uAD6D\uC5B4", "\u4E2D\u6587",
       "\\usepackage{CJKutf8}\n\\AtBeginDocument{\\begin{CJK}{UTF8}{mj}}\n\\AtEndDocument{\\end{CJK}}\n"},
  };
  // The three CJK rows show which font wins: ideographs alone take gbsn, kana beside them changes
  // that to min, and Hangul in the title gives mj although the text itself has only ideographs.
  for (const auto& c : cases) {
    EXPECT_EQ(script_lines(one_message(c.title, c.text)), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace veltrani::documents::latex_export
