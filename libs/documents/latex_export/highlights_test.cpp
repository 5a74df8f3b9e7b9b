/*
 * Checks how highlighted byte ranges of a message part come out as coloured \hl spans, and how
 * soul_safe boxes LaTeX that soul cannot take apart. A TextPart holds one part with its
 * annotations; marked() builds it and tex() sends it through part_tex, so those cases start from
 * Markdown source and look at the finished LaTeX. The block test looks for fragments that must or
 * must not occur instead of fixing the whole output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/latex_export/latex_export.h"

namespace veltrani::documents::latex_export {
namespace {

using store::HighlightColor;

// The ranges in annotations count bytes from the start of the message, not of the part; offset is
// the byte of the message at which text starts.
struct TextPart {
  annotate::ExportAnnotations annotations;
  std::string text;
  std::size_t offset = 0;

  std::string tex() const {
    // The id "m1" is also the key under which marked() files the ranges; the two must agree for a
    // highlight to be found.
    markdown::ExportItem item{markdown::ItemKind::Tutor, text, std::string_view("m1"), offset};
    return part_tex(annotations, item, text);
  }
};

TextPart marked(std::string text, std::vector<annotate::Highlight> ranges, std::size_t offset = 0) {
  TextPart p;
  p.text = std::move(text);
  p.offset = offset;
  p.annotations.ranges_by_message["m1"] = std::move(ranges);
  return p;
}

TEST(Highlights, SpansTakeTheirColourAndSafeText) {
  struct Case {
    TextPart part;
    std::string_view tex;
  };
  // Ranges are half-open byte positions in the Markdown source, markers included: in the first
  // case 8 to 23 covers "moves **water**" (6 + 9 bytes). With offset 12, the range 6 to 18 becomes
  // 0 to 6 of the part, which is "second".
  const Case cases[] = {
      {marked("Osmosis moves **water** fast.", {{8, 23, HighlightColor::Key}}),
       "Osmosis {\\sethlcolor{velhlkey}\\hl{moves \\textbf{water}}} fast."},
      {marked("Energy $E=mc^2$ here", {{7, 15, HighlightColor::Exam}}),
       "Energy {\\sethlcolor{velhlexam}\\hl{\\mbox{$E=mc^2$}}} here"},
      {marked("Why 50% [here](http://a/b)?", {{4, 26, HighlightColor::Confusing}}),
       "Why {\\sethlcolor{velhlconfusing}\\hl{50\\% \\mbox{\\href{http://a/b}{here}}}}?"},
      // The range of the whole message is cut to this part, which starts at
      // byte 12 of it; a range on another part leaves this one alone.
      {marked("second part", {{6, 18, HighlightColor::Key}, {0, 5, HighlightColor::Exam}}, 12),
       "{\\sethlcolor{velhlkey}\\hl{second}} part"},
      {marked("no ranges here", {}), "no ranges here"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.part.tex(), c.tex) << c.part.text;
}

TEST(Highlights, SentinelsInTheTextNeverReachTheOutput) {
  TextPart plain;
  plain.text = "a\uE001b\uE000c \uE005 \uE003";
  // U+E005 lies outside the sentinels U+E000 to U+E003, so it stays while the others vanish.
  EXPECT_EQ(plain.tex(), md_to_tex("abc \uE005 "));
  // The range counts the three UTF-8 bytes of the dropped sentinel: 1 + 3 + 1 makes 5, which
  // covers x and y.
  EXPECT_EQ(marked("x\uE000y z", {{0, 5, HighlightColor::Key}}).tex(), "{\\sethlcolor{velhlkey}\\hl{xy}} z");
  // In code and link targets too.
  EXPECT_EQ(md_to_tex("`a\uE001b` [t](u\uE000v)\n```\n\uE002x\n```"),
            "\\texttt{ab} \\href{uv}{t}\n\n\\begin{verbatim}\nx\n\\end{verbatim}");
}

// A span that would cross a paragraph, a cell or a list item cannot stand
// inside "\hl": each piece is marked on its own or, failing that, left
// uncoloured, so the document still compiles.
TEST(Highlights, SpansAcrossBlocksStayWithinOneBlock) {
  const std::string table = "| a | b |\n|---|---|\n| c | d |";
  const std::string out = marked(table, {{0, table.size(), HighlightColor::Key}}).tex();
  EXPECT_EQ(out.find("\\hl{a & b"), std::string::npos) << out;
  EXPECT_NE(out.find("\\begin{tabular}{ll}"), std::string::npos) << out;

  const std::string paragraphs = "one\n\ntwo\n- three\n- four";
  const std::string blocks = marked(paragraphs, {{0, paragraphs.size(), HighlightColor::Exam}}).tex();
  EXPECT_EQ(blocks.find("\\hl{one\n"), std::string::npos) << blocks;
  EXPECT_EQ(blocks.find("\\hl{\\item"), std::string::npos) << blocks;
  EXPECT_NE(blocks.find("\\begin{itemize}"), std::string::npos) << blocks;

  // Bytes 6 to 8 are the " +" inside the code span, so both ends of the range fall within the
  // \texttt argument, where no colour group may open.
  const std::string code = "see `x + y` now";
  const std::string inside = marked(code, {{6, 8, HighlightColor::Confusing}}).tex();
  EXPECT_EQ(inside.find("\\texttt{x {"), std::string::npos) << inside;
}

TEST(Highlights, SoulSafe) {
  // Text commands with one argument stay open and have their contents treated in turn; commands
  // such as \href, formulas and closed groups are boxed whole, while an unclosed brace stays bare.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"50\\% \\textbackslash{} \\href{u}{t}", "50\\% \\mbox{\\textbackslash{}} \\mbox{\\href{u}{t}}"},
      {"\\emph{a $x$} \\textbf{b}", "\\emph{a \\mbox{$x$}} \\textbf{b}"},
      {"\\[x\\] \\(y\\) $$z$$", "\\mbox{$\\displaystyle x$} \\mbox{$y$} \\mbox{$\\displaystyle z$}"},
      {"{a} {b", "\\mbox{{a}} {b"},
      {"$ $$ a\\", "\\mbox{$ $}$ a\\"},
      {"\\textbf{a}{b} \\textit[x]{y}", "\\mbox{\\textbf{a}{b}} \\mbox{\\textit[x]{y}}"},
      {"\\ce{H2O} \\ensuremath{\\alpha}", "\\mbox{\\ce{H2O}} \\mbox{\\ensuremath{\\alpha}}"},
      {"\\texttt{\\{x\\}} \\\\", "\\texttt{\\{x\\}} \\\\"},
      {"\\textbf{\\emph{\\textsc{k}}}", "\\textbf{\\emph{\\textsc{k}}}"},
      {"\\unclosed{x", "\\mbox{\\unclosed}{x"},
      // Each non-ASCII character is boxed whole (soul splits bytes).
      {"\u00e9l\u00e8ve \\textit{\u03b1}", "\\mbox{\u00e9}l\\mbox{\u00e8}ve \\textit{\\mbox{\u03b1}}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(soul_safe(in), out) << in;

  // A thousand nested commands go far past kMaxDepth (64); from some level on the rest must be
  // boxed whole instead of being followed further down.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "\\emph{";
  deep += "x";
  for (int i = 0; i < 1000; ++i) deep += "}";
  EXPECT_TRUE(soul_safe(deep).find("\\mbox{\\emph{") != std::string::npos);
}

}  // namespace
}  // namespace veltrani::documents::latex_export
