// Conversion of a prepared body: headings, paragraphs, mathematics,
// commands, the argument readers and the depth limit.
#include <gtest/gtest.h>

#include <string>

#include "notes/latex_import/latex_import.h"

namespace veltrani::notes::latex_import {
namespace {

// Pins the exact Markdown a prepared body turns into. Table-driven tests hold pairs of TeX and
// expected output and run them through body, while tests that need a title call convert_document
// themselves. Whole strings are compared, so the blank lines between blocks and the final line
// feed are part of what is checked. The later tests call the argument readers, the text functions
// and Out directly, checking returned offsets and the paragraph still open.
struct Case {
  std::string tex;
  std::string md;
};

// Passes no preamble, so there is no title and the highest section in the case becomes "#".
std::string body(const std::string& tex) { return convert_document(std::nullopt, tex); }

void expect_bodies(const std::vector<Case>& cases) {
  // EXPECT lets the remaining cases run after a failure, and the streamed TeX tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(body(c.tex), c.md) << c.tex;
}

TEST(LatexConvert, Headings) {
  // The short title in brackets is skipped, and the title takes "#", which moves "\section" to
  // "##".
  EXPECT_EQ(convert_document("\\title[short]{The \\emph{Title}}", "\\section{A}\ntext\n\\subsection*{B}"),
            "# The *Title*\n\n## A\n\ntext\n\n### B\n");
  // "\titlepage" is not "\title", and the final "\title" has no group, so no title is found and
  // the section stays at "#".
  EXPECT_EQ(convert_document("\\titlepage\\title", "\\section{A}"), "# A\n");
  // The empty group writes no heading but still counts as a title, hence "##".
  EXPECT_EQ(convert_document("\\title{}", "\\section{A}"), "## A\n");
  // Levels follow the distance from the highest command present, so a skipped level stays skipped:
  // "\section" then "\subsubsection" gives "#" and "###". "\partial" must not count as "\part", or
  // the section after it would drop a level.
  expect_bodies({
      {"\\chapter{C}\n\\section{S}", "# C\n\n## S\n"},
      {"\\section{S}\\subsubsection{T}", "# S\n\n### T\n"},
      {"\\subsection{S}", "# S\n"},
      {"\\section{}", "# \n"},
      {"\\section", "\n"},
      {"\\partial x \\section{S}", "x\n\n# S\n"},
  });
  // "\subparagraph" lies six rows below "\part", which is already at "##"; that would make eight
  // marks, and the expected output stops at six.
  EXPECT_EQ(convert_document("\\title{T}", "\\part{P}\\chapter{C}\\section{S}\\subparagraph{Deep}"),
            "# T\n\n## P\n\n### C\n\n#### S\n\n###### Deep\n");
  EXPECT_EQ(convert_document("\\title{T}", "\\chapter{C}\\section{S}"), "# T\n\n## C\n\n### S\n");
}

TEST(LatexConvert, ParagraphsAndText) {
  // Dashes and quotes change in running text but not in code or mathematics. "\$" and "\_" keep
  // their backslash in the Markdown, while "\%", "\&" and "\#" lose it. An unknown command drops
  // its bracketed option and keeps the contents of its groups.
  expect_bodies({
      {"", "\n"},
      {"one\ntwo", "one two\n"},
      {"one\n\n  \ntwo", "one\n\ntwo\n"},
      {"a---b -- c ``q'' 'x'", "a\u2014b \u2013 c \u201Cq\u201D 'x'\n"},
      {"\\texttt{a---b\\_c} $a---b$", "`a---b_c` $a---b$\n"},
      {"\\texttt{a`b}", "``a`b``\n"},
      {"\\verb|x{}%\\| \\verb*+y+", "`x{}%\\` `y`\n"},
      {"A \\verb|never closed", "A `never closed`\n"},
      {"x~y & z", "x y z\n"},
      {"costs \\$5, a\\_b, 50\\% \\& \\# \\{\\}", "costs \\$5, a\\_b, 50% & # {}\n"},
      {"line\\\\[2pt]next\\\\ end", "line next end\n"},
      {"soft\\-hyphen, a\\,b", "softhyphen, a b\n"},
      {"\\emph{word} \\textit{} \\textbf{} \\textbf{bold}", "*word* **bold**\n"},
      {"\\newcommand{\\R}{\\mathbb{R}} x \\renewcommand{\\a}[1]{A#1} y", "x y\n"},
      {"\\unknown{kept} \\unknown {spaced} \\unknown[o]{a}{b}", "kept spaced ab\n"},
      {"\\usepackage[utf8]{inputenc}\\label{x}\\vspace*{1em}\\vskip 2pt\\maketitle t", "t\n"},
      {"\\noindent\\centering\\large Big \\today", "Big\n"},
      {"\\ss\\ \\ae \\L \\dots \\textbackslash \\LaTeXe \\copyright", "\u00DF \u00E6 \u0141 \u2026 \\\\ LaTeX2e \u00A9\n"},
      {"a\\par b", "a\n\nb\n"},
      {"trailing \\", "trailing\n"},
  });
}

TEST(LatexConvert, Mathematics) {
  // Inline formulas have their spaces collapsed with the paragraph, while display ones keep them:
  // removing "\label {e}" leaves two spaces in "x  = 1". Formulas left open run to the end and are
  // closed in the output.
  expect_bodies({
      {"a $x  +   y$ b", "a $x + y$ b\n"},
      {"$$\n x^2 \\label{eq:a}\n$$", "$$\nx^2\n$$\n"},
      {"\\[ x \\label {e} = 1 \\]", "$$\nx  = 1\n$$\n"},
      {"\\( a \\) and \\(b", "$a$ and $b$\n"},
      {"$a \\$ b$ c", "$a \\$ b$ c\n"},
      {"empty $$ to the end", "empty\n\n$$\nto the end\n$$\n"},
      {"$\\labelled x$", "$\\labelled x$\n"},
      {"$unclosed", "$unclosed$\n"},
      {"\\ce{H2O} and \\SI[round]{3.0}{\\metre} and \\qty{5}", "$\\ce{H2O}$ and $\\SI[round]{3.0}{\\metre}$ and $\\qty{5}$\n"},
  });
}

TEST(LatexConvert, AccentsCitationsLinks) {
  // The accent follows its letter as a combining mark, so the expected strings hold "e" plus
  // U+0301 and not a single precomposed letter. The empty key after the last comma in "\cite"
  // disappears, and a space in a link target becomes "%20".
  expect_bodies({
      {"caf\\'e caf\\'{e} \\'{} \\\"{\\i} \\^{1}", "cafe\u0301 cafe\u0301 \\i 1\n"},
      {"\\~n \\`a \\=o \\.z", "n\u0303 a\u0300 o\u0304 z\u0307\n"},
      {"see \\cite[p.~4]{knuth, lamport,}.", "see [knuth, lamport].\n"},
      {"see \\citep[a][b]{x}", "see [x]\n"},
      {"word\\footnote{A \\emph{note}} more", "word (A *note*) more\n"},
      {"\\url{ http://x.org/a } \\href{http://x.org/a b}{the \\textbf{site}}",
       "<http://x.org/a> [the **site**](http://x.org/a%20b)\n"},
      {"\\ref{fig:1} \\eqref{ eq }", "fig:1 (eq)\n"},
      {"\\textcolor{red}{warm} \\colorbox{blue}{box}", "warm box\n"},
      {"\\caption{A plot}", "*A plot*\n"},
      {"\\textsc{Small} \\MakeUppercase{keep}", "Small keep\n"},
  });
}

TEST(LatexConvert, DepthLimitFlattens) {
  std::string tex;
  // The body starts at depth 0 and each brace adds one, so the text inside 65 groups is converted
  // at depth 65, past the limit. The command name then survives as a plain word.
  for (int i = 0; i < 65; ++i) tex += "{";
  tex += "\\emph{deep} x";
  for (int i = 0; i < 65; ++i) tex += "}";
  EXPECT_EQ(body(tex), "emph deep x\n");
  // Three plain groups around "\emph" stay within the limit, so it still becomes emphasis.
  std::string shallow = "{{{\\emph{ok}}}}";
  EXPECT_EQ(body(shallow), "*ok*\n");
}

TEST(LatexConvert, ArgumentReaders) {
  // One line feed may be crossed, so the result is the index of "x".
  EXPECT_EQ(skip_ws("  \n x", 0), 4u);
  EXPECT_EQ(skip_ws("a \n \t\nb", 1), 2u);  // stops before a blank line
  const Arg control = arg_at(" \\alpha+", 0);
  EXPECT_EQ(control.text, "\\alpha");
  // One skipped space plus the six characters of "\alpha".
  EXPECT_EQ(control.end, 7u);
  EXPECT_EQ(arg_at("\\%x", 0).text, "\\%");
  // Neither the inner group nor the escaped brace ends the argument.
  EXPECT_EQ(arg_at("{a{b}\\}c}d", 0).text, "a{b}\\}c");
  EXPECT_EQ(arg_at("\u00E9t\u00E9", 0).text, "\u00E9");
  EXPECT_EQ(arg_at("   ", 0).text, "");
  const Arg open = group_at("{never {closed}", 0);
  EXPECT_EQ(open.text, "never {closed}");
  // The one closing brace ends the inner group, so the outer one runs to the end of the
  // 15-character string.
  EXPECT_EQ(open.end, 15u);

  const OptionalArg nested = optional_at(" [a[b]{]}c] rest", 0);
  // The inner pair is counted and the "]" inside braces is ignored, so the match is the bracket at
  // index 10.
  ASSERT_TRUE(nested.text);
  EXPECT_EQ(*nested.text, "a[b]{]}c");
  EXPECT_EQ(nested.end, 11u);
  const OptionalArg none = optional_at("  [unclosed", 0);
  EXPECT_FALSE(none.text);
  // The original position comes back, not 2, where the unclosed bracket stands.
  EXPECT_EQ(none.end, 0u);
}

TEST(LatexConvert, TextFunctions) {
  EXPECT_EQ(unescape_text("\\_\\%\\&\\#\\{\\}\\$\\textbackslash"), "_%&#{}$\\");
  EXPECT_EQ(code_span("x"), "`x`");
  // "\labelx" is another command and must survive.
  EXPECT_EQ(clean_math("  a\\label{x}b \\labelx "), "ab \\labelx");
  EXPECT_EQ(typography("----"), "\u2014-");
}

TEST(LatexConvert, OutBuffer) {
  Out out;
  out.text("one\ntwo\n\nthree\n");
  EXPECT_EQ(out.blocks, std::vector<std::string>{"one two"});
  // The final line feed leaves a space in current, which goes when the paragraph closes.
  EXPECT_EQ(out.current, "three ");
  // Blank raw text closes "three" without adding a block of its own.
  out.raw("  ");
  EXPECT_EQ(out.blocks, (std::vector<std::string>{"one two", "three"}));
  out.raw("$$\nx\n$$");
  EXPECT_EQ(out.blocks.back(), "$$\nx\n$$");
}

}  // namespace
}  // namespace veltrani::notes::latex_import
