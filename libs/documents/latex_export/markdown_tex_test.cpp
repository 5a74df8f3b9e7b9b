/*
 * Pins the exact LaTeX that Markdown input turns into: whole documents through md_to_tex, runs of
 * text through inline_tex, and the smaller escaping, list, table and link functions called
 * directly. Most tests walk a table of literal input and output pairs, while the later ones build
 * or load large inputs and check only a size, a prefix, an ending or a count. The tests share the
 * Case type but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/latex_export/latex_export.h"

namespace veltrani::documents::latex_export {
namespace {

// Both views point at string literals, which live for the whole program. Such a view stops at the
// first NUL, so an input with an embedded NUL would be cut short.
struct Case {
  std::string_view in;
  std::string_view out;
};

// Top-level blocks come out separated by one blank line even where the source has none, and the
// result has no trailing newline: "text\n---" gives "text", a blank line, then the rule. A list
// nested in an item follows its \item line directly, without that blank line.
TEST(MarkdownToTex, Blocks) {
  // Expected values worth knowing before a change: a code line reading \end{verbatim} gains a
  // space, since LaTeX would otherwise end the environment there. A table is as wide as its widest
  // row, so the row with cells 1, 2, 3 makes three columns and the two-cell header is filled up
  // with an empty third. One leading space keeps "- b" a sibling, three spaces nest it. Two
  // trailing spaces break a line, except at the end of the paragraph.
  const Case cases[] = {
      {"", ""},
      {"\n  \n\t\n", ""},
      {"a\r\nb\r\n\r\nc", "a\nb\n\nc"},
      // fences
      {"```py\nx = 1\n\\end{verbatim}", "\\begin{verbatim}\nx = 1\n\\end {verbatim}\n\\end{verbatim}"},
      {"para\n~~~\n  $x$ & 50%\n  ~~~ trailing\nafter", "para\n\n\\begin{verbatim}\n  $x$ & 50%\n\\end{verbatim}\n\nafter"},
      {"``\nnot a fence", "``\nnot a fence"},
      // display math
      {"\\[\n\\label{x}\n\\]", "\\par\\noindent\\texttt{\\$\\$\\textbackslash{}label\\{x\\}\\$\\$}\\par"},
      {"$$\n\\begin{align}a&=b\\\\c&=d\\end{align}\n$$", "\\begin{align}a&=b\\\\c&=d\\end{align}"},
      {"$$\\begin{align}a\\end{gather}$$",
       "\\par\\noindent\\texttt{\\textbackslash{}begin\\{align\\}a\\textbackslash{}end\\{gather\\}}\\par"},
      {"$$\nx\ny\n$$ dropped\nnext", "\\[\nx\ny\n\\]\n\nnext"},
      {"$$x$$ then", "\\[\nx\n\\]\n\nthen"},
      {"\\[ a \\] b", "\\[\na\n\\]\n\nb"},
      {"$$\nx", "\\[\nx\n\\]"},
      // headings
      {"#Title", "\\#Title"},
      {"####### seven", "\\#\\#\\#\\#\\#\\#\\# seven"},
      {"# A & B #", "\\section*{A \\& B}"},
      {"## b", "\\subsection*{b}"},
      {"### c", "\\subsubsection*{c}"},
      {"#### d", "\\paragraph*{d}"},
      {"##### e", "\\subparagraph*{e}"},
      {"###### f ##", "\\subparagraph*{f}"},
      // thematic breaks
      {"text\n---", "text\n\n\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par"},
      {"- - -", "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par"},
      {"***", "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par"},
      // tables
      {"| a | b |\n|---|:-:|\n| 1 | 2 | 3 |\n|x\\|y|\nafter",
       "\\begin{center}\n\\begin{tabular}{lll}\n\\hline\na & b &  \\\\\n\\hline\n1 & 2 & 3 \\\\\nx\\ensuremath{|}y &  &  "
       "\\\\\n\\hline\n\\end{tabular}\n\\end{center}\n\nafter"},
      {"| a | b |\nnext", "\\ensuremath{|} a \\ensuremath{|} b \\ensuremath{|}\nnext"},
      // quotes
      {"> a\n> > b\nc", "\\begin{quote}\na\n\n\\begin{quote}\nb\n\\end{quote}\n\\end{quote}\n\nc"},
      {">a\n>\n> b\n\n> c", "\\begin{quote}\na\n\nb\n\\end{quote}\n\n\\begin{quote}\nc\n\\end{quote}"},
      // lists
      {"1. one\n- two", "\\begin{enumerate}\n\\item one\n\\item two\n\\end{enumerate}"},
      {"- a\n   - b\n- c",
       "\\begin{itemize}\n\\item a\n\\begin{itemize}\n\\item b\n\\end{itemize}\n\\item c\n\\end{itemize}"},
      {" - a\n- b", "\\begin{itemize}\n\\item a\n\\item b\n\\end{itemize}"},
      {"- a\n  more *x*\n- b", "\\begin{itemize}\n\\item a more \\emph{x}\n\\item b\n\\end{itemize}"},
      {"- a\n\n- b", "\\begin{itemize}\n\\item a\n\\end{itemize}\n\n\\begin{itemize}\n\\item b\n\\end{itemize}"},
      {"- a\nplain", "\\begin{itemize}\n\\item a\n\\end{itemize}\n\nplain"},
      {"-a\n1.b\n1234567890. c", "-a\n1.b\n1234567890. c"},
      {"3) x", "\\begin{enumerate}\n\\item x\n\\end{enumerate}"},
      // paragraphs and hard breaks
      {"one  \ntwo\\\nthree\\\\\nfour  ", "one \\\\\ntwo \\\\\nthree\\textbackslash{} \\\\\nfour"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
  // input tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(md_to_tex(c.in), c.out) << c.in;
}

// A formula that is refused, such as one holding \label or \input, is printed as typed inside
// \texttt, delimiters included. Display environments are swapped for forms that are legal within a
// formula: align becomes aligned, alignat* becomes alignedat with its {2} kept, and equation is
// dropped around its body.
TEST(MarkdownToTex, InlineSpans) {
  // Underscores next to a letter do not open or close emphasis, so "_a_b" stays text while "*c*d"
  // does emphasize c. An escaped backslash uses up both characters and leaves the following
  // bracket free to start a link, whereas a single backslash turns that bracket into text. An
  // outer bracket that never completes a link stays text, yet the link inside it is still
  // converted.
  const Case cases[] = {
      // mathematics
      {"$5 and $6", "$5 and $6"},
      {"\\$5 and \\$6", "\\$5 and \\$6"},
      {"$\\label{a}$ x", "\\texttt{\\$\\textbackslash{}label\\{a\\}\\$} x"},
      {"$$ x^2 $$", "\\[x^2\\]"},
      {"$\\begin{align}a&=b\\end{align}$", "$\\begin{aligned}a&=b\\end{aligned}$"},
      {"$\\begin{alignat*}{2}a\\end{alignat*}$", "$\\begin{alignedat}{2}a\\end{alignedat}$"},
      {"$\\begin{gather}a\\end{gather}$", "$\\begin{gathered}a\\end{gathered}$"},
      {"$\\begin{equation} x \\end{equation}$", "$x$"},
      {"$\\begin{pmatrix}a\\end{pmatrix}$", "$\\begin{pmatrix}a\\end{pmatrix}$"},
      {"\\(x\\) and \\[y\\]", "\\(x\\) and \\[y\\]"},
      {"\\(\\input{x}\\)", "\\texttt{\\textbackslash{}(\\textbackslash{}input\\{x\\}\\textbackslash{})}"},
      {"\\(x", "(x"},
      {"$$", "\\$\\$"},
      {"$ $", "$ $"},
      {"$a\\$b$", "$a\\$b$"},
      // code
      {"`a_b`", "\\texttt{a\\_b}"},
      {"`` a ` b ``", "\\texttt{a ` b}"},
      {"`open", "`open"},
      // chemistry and units
      {"\\ce{H2O} and \\SI{3}{\\meter}", "\\ce{H2O} and \\SI{3}{\\meter}"},
      {"\\ce[x]{A $x$ {B}}", "\\ce[x]{A $x$ {B}}"},
      {"\\ce{#}", "\\texttt{\\textbackslash{}ce\\{\\#\\}}"},
      {"\\ce{$x}", "\\texttt{\\textbackslash{}ce\\{\\$x\\}}"},
      {"\\SI{3}", "\\textbackslash{}SI\\{3\\}"},
      {"\\ce {x}", "\\textbackslash{}ce \\{x\\}"},
      // backslashes
      {"\\foo", "\\textbackslash{}foo"},
      {"\\*not\\* \\_ \\\\", "*not* \\_ \\textbackslash{}"},
      {"a\\", "a\\textbackslash{}"},
      // emphasis, bold, strike
      {"a_b_c", "a\\_b\\_c"},
      {"*a *", "*a *"},
      {"*a* _b_ *c*d", "\\emph{a} \\emph{b} \\emph{c}d"},
      {"_a_b", "\\_a\\_b"},
      {"**b** __c__", "\\textbf{b} \\textbf{c}"},
      {"**b", "**b"},
      {"****", "****"},
      {"~~s~~ ~~t", "s \\textasciitilde{}\\textasciitilde{}t"},
      {"~", "\\textasciitilde{}"},
      {"**a *b* [c](u)**", "\\textbf{a \\emph{b} \\href{u}{c}}"},
      // links, images, web addresses
      {"![](http://x/a b.png)", "\\emph{Figure:} \\href{http://x/a}{image}"},
      {"![A *cell*](c.png)", "\\emph{Figure:} \\href{c.png}{A \\emph{cell}}"},
      {"[t](http://a.b/c \"title\")", "\\href{http://a.b/c}{t}"},
      {"[t](http://a/{x}$y#z%w\\v^)", "\\href{http://a/%7Bx%7D%24y\\#z\\%w%5Cv%5E}{t}"},
      {"[a [b] c](u)", "\\href{u}{a [b] c}"},
      {"[a [b](u) [c](v", "[a \\href{u}{b} [c](v"},
      {"\\[x](u) \\\\[y](v)", "[x](u) \\textbackslash{}\\href{v}{y}"},
      {"[t]( )", "[t]( )"},
      {"[t] (u)", "[t] (u)"},
      {"<https://a.b/c>", "\\url{https://a.b/c}"},
      {"<b> <https://a b>", "\\ensuremath{<}b\\ensuremath{>} \\ensuremath{<}https://a b\\ensuremath{>}"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_tex(c.in), c.out) << c.in;
}

TEST(MarkdownToTex, EscapeTables) {
  // U+00C5 and U+212B look alike and share the command \AA{}, and the no-break space becomes the
  // LaTeX tie "~". Accented letters, dashes and curly quotes pass through unchanged.
  const Case text[] = {
      {"# $ % & _ { }", "\\# \\$ \\% \\& \\_ \\{ \\}"},
      {"< > |", "\\ensuremath{<} \\ensuremath{>} \\ensuremath{|}"},
      {"\\ ^ ~", "\\textbackslash{} \\textasciicircum{} \\textasciitilde{}"},
      {"a\u00A0b 5\u00B0 \u00C5\u212B \u2212", "a~b 5\\textdegree{} \\AA{}\\AA{} \\ensuremath{-}"},
      {"caf\u00E9 \u0141\u017F \u00A1", "caf\u00E9 \u0141\u017F \u00A1"},
      {"\u2013\u2014\u2018\u2019\u201C\u201D\u2022\u2026\u20AC", "\u2013\u2014\u2018\u2019\u201C\u201D\u2022\u2026\u20AC"},
      {"\u03B1 \u00B5 \u00D7", "\\ensuremath{\\alpha} \\ensuremath{\\mu} \\ensuremath{\\times}"},
      {"\t\n", "\t\n"},
  };
  for (const auto& c : text) EXPECT_EQ(escape_text(c.in), c.out) << c.in;
  // A character the symbol map has no command for is kept.
  EXPECT_EQ(escape_text("\u4E2D"), "\u4E2D");
  // Only # and % take a backslash; the space and the other TeX specials here are percent-encoded,
  // and "/" and "?" stay.
  EXPECT_EQ(escape_url("a b$\\^{}#%c/?"), "a%20b%24%5C%5E%7B%7D\\#\\%c/?");
  EXPECT_EQ(neutralized_block("a\nb_c"), "\\par\\noindent\\texttt{a b\\_c}\\par");
}

TEST(MarkdownToTex, Helpers) {
  EXPECT_EQ(list_marker("  - x"), (ListMarker{2, false, "x"}));
  // Nine digits are the longest number accepted; the ten-digit one below is no marker.
  EXPECT_EQ(list_marker("123456789) y"), (ListMarker{0, true, "y"}));
  for (std::string_view no : {"-x", "1234567890. x", "1.x", "a. x", "", "-"}) EXPECT_FALSE(list_marker(no)) << no;
  // Both leading pipes of the first row vanish, but only one trailing pipe of the second is
  // dropped, so "a|b||" keeps an empty third cell. An escaped pipe stays in its cell as a plain
  // "|".
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> rows = {
      {"|| a | b |", {"a", "b"}},
      {"a|b||", {"a", "b", ""}},
      {"|", {""}},
      {"| a\\|b | c\\d |", {"a|b", "c\\d"}},
  };
  for (const auto& [row, cells] : rows) EXPECT_EQ(table_cells(row), cells) << row;
  EXPECT_EQ(display_math("  \\begin{equation*}x\\end{equation*} "), "\\begin{equation*}x\\end{equation*}");
  EXPECT_EQ(inline_env(" \\begin{flalign}x\\end{flalign} "), "\\begin{aligned}x\\end{aligned}");
  // The begin and end names differ by a star, so the text comes back unchanged.
  EXPECT_EQ(inline_env("\\begin{multline*}x\\end{multline}"), "\\begin{multline*}x\\end{multline}");
  // The position given is that of the "[". The address ends at the first space, and "after" is one
  // past the ")" at index 8, hence 9.
  auto link = link_at(U"x[a](b c)", 1);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->text, U"a");
  EXPECT_EQ(link->url, U"b");
  EXPECT_EQ(link->after, 9u);
}

// Filling short rows costs columns x rows bytes: a table whose filler would
// outweigh its source writes its rows as they stand, which LaTeX accepts.
TEST(MarkdownToTex, TablePaddingStaysWithinTheSource) {
  // The header has eight cells, so filling three one-cell rows would add 21 empty cells to a very
  // short source.
  EXPECT_EQ(md_to_tex("|a|b|c|d|e|f|g|h|\n|-|\n|x\n|y\n|z"),
            "\\begin{center}\n\\begin{tabular}{llllllll}\n\\hline\na & b & c & d & e & f & g & h \\\\\n\\hline\n"
            "x \\\\\ny \\\\\nz \\\\\n\\hline\n\\end{tabular}\n\\end{center}");

  std::ifstream in(std::filesystem::path(VELTRANI_TESTDATA_DIR) / "wide_table.md", std::ios::binary);
  const std::string wide(std::istreambuf_iterator<char>(in), {});
  // A file that cannot be opened reads as an empty string, so this stops the test before the size
  // comparison.
  ASSERT_GT(wide.size(), 1000u);
  const std::string tex = md_to_tex(wide);
  EXPECT_LT(tex.size(), 4 * wide.size());
  EXPECT_TRUE(tex.ends_with("\ny \\\\\n\\hline\n\\end{tabular}\n\\end{center}"));
}

// Displays that TeX cannot set, though the allow-list accepts them, are
// shown as text.
TEST(MarkdownToTex, EmptyOrParagraphBreakingDisplaysAreShownAsText) {
  EXPECT_EQ(md_to_tex("$$$$"), "\\par\\noindent\\texttt{\\$\\$\\$\\$}\\par");
  // A blank line ends a paragraph, which TeX does not allow inside a display. The two newlines
  // between a and b become two spaces.
  EXPECT_EQ(md_to_tex("$$\na\n\nb\n$$"), "\\par\\noindent\\texttt{\\$\\$a  b\\$\\$}\\par");
}

// Nesting past what LaTeX or the stack can hold keeps the text, plainly.
TEST(MarkdownToTex, DeepNestingKeepsItsText) {
  // The first four marks open quotes; from the fifth on they are escaped as text.
  const std::string quotes = std::string(100000, '>') + " deep_x";
  const std::string out = md_to_tex(quotes);
  EXPECT_EQ(out.find("\\begin{quote}\n\\begin{quote}\n\\begin{quote}\n\\begin{quote}\n\\ensuremath{>}"), 0u);
  EXPECT_TRUE(out.ends_with("\\ensuremath{>} deep\\_x\n\\end{quote}\n\\end{quote}\n\\end{quote}\n\\end{quote}"));

  std::string list;
  // Each item is indented three spaces more than the one before, enough to ask for a new level
  // every time.
  for (int i = 0; i < 2000; ++i) list += std::string(static_cast<std::size_t>(i) * 3, ' ') + "- item\n";
  const std::string items = md_to_tex(list);
  std::size_t begins = 0;
  for (auto at = items.find("\\begin{itemize}"); at != std::string::npos; at = items.find("\\begin{itemize}", at + 1)) {
    ++begins;
  }
  // LaTeX allows itemize four levels deep, so the deeper items must not open further environments.
  EXPECT_EQ(begins, 4u);

  // Here and for the links below, the point is that the call returns at all; the exact text is not
  // pinned.
  const std::string bold = std::string(20000, '*') + "x" + std::string(20000, '*');
  EXPECT_FALSE(inline_tex(bold).empty());
  std::string links;
  for (int i = 0; i < 5000; ++i) links += "[";
  links += "x";
  for (int i = 0; i < 5000; ++i) links += "](u)";
  EXPECT_FALSE(inline_tex(links).empty());
}

}  // namespace
}  // namespace veltrani::documents::latex_export
