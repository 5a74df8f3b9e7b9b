// Environments: lists, tables, theorem-like blocks, mathematics, code,
// quotations, dropped and passed-through ones, and the scanners they use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "notes/latex_import/latex_import.h"

namespace veltrani::notes::latex_import {
namespace {

// No preamble is passed, so each expectation depends on the fragment alone. Every expected note
// ends in one line feed, whether or not the fragment does.
std::string body(const std::string& tex) { return convert_document(std::nullopt, tex); }

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string rather
// than an error, so the caller has to check the size.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTRANI_TESTDATA_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LatexEnvironments, Lists) {
  // `\itemsep` begins with the letters of `\item` but is a longer control word: it must vanish
  // without starting a third entry.
  EXPECT_EQ(body("\\begin{itemize}\n\\item One\n\\item Two \\itemsep\n\\end{itemize}"), "- One\n- Two\n");
  // Twelve items take the marker from three columns ("1. ") to four ("12. "). Continuation
  // paragraphs must be indented by that item's own marker width, or Markdown would no longer read
  // them as part of it.
  std::string twelve = "\\begin{enumerate}";
  for (int i = 1; i <= 12; ++i) twelve += "\\item Step " + std::to_string(i) + "\n\nmore\n";
  twelve += "\\end{enumerate}";
  const std::string out = body(twelve);
  EXPECT_NE(out.find("1. Step 1\n\n   more\n"), std::string::npos) << out;
  EXPECT_NE(out.find("12. Step 12\n\n    more\n"), std::string::npos) << out;
  // An empty label gives no bold text at all, and an item with no content leaves a bare "-"
  // without a trailing space.
  EXPECT_EQ(body("\\begin{description}\\item[Term \\emph{x}] Meaning\\item[] bare\\item\\end{description}"),
            "- **Term *x*** Meaning\n- bare\n-\n");
  EXPECT_EQ(body("\\begin{itemize}\\item First para.\n\nSecond para.\\end{itemize}"),
            "- First para.\n\n  Second para.\n");
  EXPECT_EQ(body("\\begin{itemize}\\item Outer\n\\begin{enumerate}\\item In\\end{enumerate}\\item Next\\end{itemize}"),
            "- Outer\n  1. In\n- Next\n");
  // Text before the first `\item` belongs to no entry and is dropped, so this list leaves nothing
  // behind.
  EXPECT_EQ(body("\\begin{itemize} no items \\end{itemize}after"), "after\n");
}

TEST(LatexEnvironments, Tables) {
  // The first row becomes the header. A "|" in cell text is escaped so that it cannot open a
  // column, and the `\\` before `\end` adds no empty row.
  EXPECT_EQ(body("\\begin{tabular}{|l|c|}\\hline\nA & B\\\\\\hline\n1 & a|b \\\\\n2 & $x$ \\\\\n\\end{tabular}"),
            "| A | B |\n| --- | --- |\n| 1 | a\\|b |\n| 2 | $x$ |\n");
  EXPECT_EQ(body("\\begin{tabular}{lll}a & b & c\\\\ d\\\\ e & f\\end{tabular}"),
            "| a | b | c |\n| --- | --- | --- |\n| d |  |  |\n| e | f |  |\n");
  EXPECT_EQ(body("\\begin{tabular}{ll}\\toprule H & I\\\\\\cmidrule(lr){1-2} j & k\\\\\\bottomrule\\end{tabular}"),
            "| H | I |\n| --- | --- |\n| j | k |\n");
  // `tabularx` has a width before its column specification, and `\\[3pt]` carries a spacing
  // argument; neither may leak into a cell. The "&" inside braces does not split, so the row keeps
  // two cells.
  EXPECT_EQ(body("\\begin{tabularx}{\\linewidth}[t]{XX}p & q\\\\[3pt] r & {s & t}\\end{tabularx}"),
            "| p | q |\n| --- | --- |\n| r | s t |\n");
  EXPECT_EQ(body("\\begin{tabular}{l}\\hline\\\\\\end{tabular}x"), "x\n");
}

// Padding every row to the widest costs columns x rows bytes: short rows of
// a table whose filler would outweigh its source are written as they stand
// (the header row keeps every column, which the delimiter row must match).
TEST(LatexEnvironments, TablePaddingStaysWithinTheSource) {
  // Three rows of one cell under a header of eight would need 21 empty cells, more filler than
  // this short source allows.
  EXPECT_EQ(body("\\begin{tabular}{l}a&b&c&d&e&f&g&h\\\\ x\\\\ y\\\\ z\\end{tabular}"),
            "| a | b | c | d | e | f | g | h |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n| x |\n| y |\n| z |\n");
  // Here the header is itself a short row and is still filled up to eight cells, while the rows
  // "y" and "z" stay short.
  EXPECT_EQ(body("\\begin{tabular}{l}x\\\\a&b&c&d&e&f&g&h\\\\ y\\\\ z\\end{tabular}"),
            "| x |  |  |  |  |  |  |  |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n| a | b | c | d | e | f | g | h |\n"
            "| y |\n| z |\n");

  const std::string wide = fixture_text("wide_table.tex");
  // Stops the case before the bound is judged on an unread or tiny fixture.
  ASSERT_GT(wide.size(), 1000u);
  const std::string md = body(wide);
  EXPECT_LT(md.size(), 4 * wide.size());
  // `min` keeps the start of the excerpt from wrapping below zero when the output is shorter than
  // 40 bytes.
  EXPECT_TRUE(md.ends_with("\n| y |\n")) << md.substr(md.size() - std::min<std::size_t>(md.size(), 40));
}

TEST(LatexEnvironments, TheoremLikeAndReferences) {
  EXPECT_EQ(body("\\begin{theorem}[Euler] It holds.\\end{theorem}"), "**Theorem (Euler).** It holds.\n");
  // A proof's optional argument replaces the label, where a theorem's is added in parentheses.
  EXPECT_EQ(body("\\begin{proof}[Proof of \\emph{2}] Trivial.\n\nDone.\\end{proof}"),
            "**Proof of *2*.** Trivial.\n\nDone.\n");
  EXPECT_EQ(body("\\begin{lemma*}[] x\\end{lemma*}"), "**Lemma ().** x\n");
  EXPECT_EQ(body("\\begin{abstract}Short.\\end{abstract}"), "**Abstract.** Short.\n");
  EXPECT_EQ(body("\\section{S}\\begin{thebibliography}{9}\\bibitem{k} Knuth, \\emph{TAOCP}.\n\\bibitem[L]{l} Lamport."
                 "\\end{thebibliography}"),
            "# S\n\n## References\n\n- Knuth, *TAOCP*.\n\n- Lamport.\n");
}

TEST(LatexEnvironments, MathematicsAndCode) {
  EXPECT_EQ(body("\\begin{equation*} E = mc^2 \\label{eq:e}\\end{equation*}"), "$$\nE = mc^2\n$$\n");
  EXPECT_EQ(body("\\begin{align*} a &= b \\\\ c &= d \\end{align*}"),
            "$$\n\\begin{align*}a &= b \\\\ c &= d\\end{align*}\n$$\n");
  // `multline` and `eqnarray` are renamed to `gathered` and a three-column `array`, while `align*`
  // above keeps its name.
  EXPECT_EQ(body("\\begin{multline} x \\end{multline}"), "$$\n\\begin{gathered}x\\end{gathered}\n$$\n");
  EXPECT_EQ(body("\\begin{eqnarray} x \\end{eqnarray}"), "$$\n\\begin{array}{rcl}x\\end{array}\n$$\n");
  EXPECT_EQ(body("in \\begin{math}x  y\\end{math} text"), "in $x y$ text\n");
  EXPECT_EQ(body("\\begin{verbatim}\n  100% \\raw{x}\n\\end{verbatim}"), "```\n  100% \\raw{x}\n```\n");
  // Content that holds a backtick fence is wrapped in tildes instead, so its own line cannot close
  // the block.
  EXPECT_EQ(body("\\begin{verbatim}\n```\n\\end{verbatim}"), "~~~~\n```\n~~~~\n");
  EXPECT_EQ(body("\\begin{minted}[linenos]{python}\nprint(1)\n\\end{minted}"), "```\nprint(1)\n```\n");
  EXPECT_EQ(body("\\begin{lstlisting}[language=C]\nint x;   \n\n\\end{lstlisting}"), "```\nint x;\n```\n");
}

TEST(LatexEnvironments, QuotationsDroppedAndPassedThrough) {
  EXPECT_EQ(body("\\begin{quote}First.\n\nSecond\nline.\\end{quote}"), "> First.\n>\n> Second line.\n");
  EXPECT_EQ(body("a\\begin{tikzpicture}\\draw (0,0);\\end{tikzpicture}b\\begin{comment}x\\end{comment}c"), "abc\n");
  EXPECT_EQ(body("\\begin{figure}[h]\\centering\\includegraphics{a.png}\\caption{A plot.}\\end{figure}"),
            "*A plot.*\n");
  EXPECT_EQ(body("text\\begin{center}middle\\end{center}after"), "text\n\nmiddle\n\nafter\n");
  EXPECT_EQ(body("\\begin{wrapfigure}{r}{5cm}in\\end{wrapfigure}\\begin{minipage}{3cm}mini\\end{minipage}"),
            "in\n\nmini\n");
  // The first `\end{center}` closes the inner block, so "c" still lies in the outer one and "d"
  // outside both.
  EXPECT_EQ(body("\\begin{center}a\\begin{center}b\\end{center}c\\end{center}d"), "a\n\nb\n\nc\n\nd\n");
  EXPECT_EQ(body("\\begin{center}never closed"), "never closed\n");
  // With no name after `\begin`, `environment` returns the position it was given and the text goes
  // on from there.
  EXPECT_EQ(body("x\\begin y"), "x y\n");
  EXPECT_EQ(body("x\\end{itemize} y"), "x y\n");
}

TEST(LatexEnvironments, Scanners) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_top("a&b\\&c&{d&e}&$f&g$&\\begin{x}h&i\\end{x}", "&"),
            (Pieces{"a", "b\\&c", "{d&e}", "$f&g$", "\\begin{x}h&i\\end{x}"}));
  // The empty first piece is what stands before the first separator.
  EXPECT_EQ(split_top("\\item a\\itemsep\\item{b\\item c}", "\\item"), (Pieces{"", " a\\itemsep", "{b\\item c}"}));
  EXPECT_EQ(split_top("a\\\\\\\\b", "\\\\"), (Pieces{"a", "", "b"}));
  // Each rule turns into one space. The trim "(lr)" is taken only directly after `\cmidrule`, so "
  // (x)" after a space stays as text.
  EXPECT_EQ(strip_rules("\\hline a \\cline{2-3}\\cmidrule(lr){1-2}b\\cmidrule (x)"), "  a   b  (x)");
  EXPECT_EQ(strip_rules("\\cmidrule(open"), " ");
  EXPECT_EQ(capitalize("theorem"), "Theorem");
  // The upper case of U+00DF is two letters, so the result can have more characters than the
  // input.
  EXPECT_EQ(capitalize("\u00DFx"), "SSx");
  EXPECT_EQ(capitalize(""), "");
}

}  // namespace
}  // namespace veltrani::notes::latex_import
