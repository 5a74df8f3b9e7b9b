#include "tools/openstax/module.h"

#include <gtest/gtest.h>

namespace veltrani::tools::openstax {
namespace {

std::string render(std::string_view content) {
  const std::string doc =
      "<document xmlns=\"http://cnx.rice.edu/cnxml\" xmlns:m=\"http://www.w3.org/1998/Math/MathML\">"
      "<title>T</title><content>" +
      std::string(content) + "</content></document>";
  return parse_module(doc).text;
}

struct Case {
  const char* what;
  const char* content;
  const char* markdown;
};

void expect_renderings(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(render(c.content), c.markdown) << c.what;
}

TEST(ParseModule, TitleContentAndFigures) {
  auto untitled = parse_module("<document><content><para>x</para></content></document>");
  EXPECT_EQ(untitled.title, "(untitled section)");
  EXPECT_EQ(untitled.text, "x");

  auto titled = parse_module(
      "<document><title>Atoms &amp;\n<emphasis>Molecules</emphasis></title><metadata><md:title>Other</md:title>"
      "</metadata><content id=\"c\"><figure><media><image mime-type=\"image/jpeg\" src=\"../../media/a.jpg\"/>"
      "</media></figure><para>See <image src=\"b&amp;c.png\"/></para><image src=\"../../media/a.jpg\"/>"
      "<image alt=\"no source\"/></content><glossary/></document>");
  EXPECT_EQ(titled.title, "Atoms & Molecules");
  EXPECT_EQ(titled.text, "See");
  EXPECT_EQ(titled.figures, (std::vector<std::string>{"../../media/a.jpg", "b&amp;c.png", "../../media/a.jpg"}));

  auto empty = parse_module("<document><title>Only a title</title></document>");
  EXPECT_EQ(empty.title, "Only a title");
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.figures.empty());
}

TEST(ParseModule, ParagraphsAndInlineText) {
  expect_renderings({
      {"dollar escaped, unknown element spaced", "<para>It costs $5 <emphasis>only</emphasis>.</para>",
       "It costs \\$5 only ."},
      {"scripts hug their text", "<para>H<sub>2</sub>O and x<sup> n+1 </sup></para>", "H$_{2}$O and x$^{n+1}$"},
      {"script of nothing is inline", "<para>a<sup> </sup>b</para>", "a b"},
      {"newline splits", "<para>a<newline/>b</para>", "a\n\nb"},
      {"space", "<para>a<space/>b</para>", "a b"},
      {"code is a block", "<para>Type <code>ls</code> now</para>", "Type\n\nls\n\nnow"},
      {"definition", "<definition><term>Atom</term><meaning>The smallest unit.</meaning></definition>",
       "Atom\n\nThe smallest unit."},
      {"inline quote", "<para>He said <quote display=\"inline\">yes</quote>.</para>", "He said \u201Cyes\u201D ."},
      {"forged placeholders are spaces", "<para>a\uF8F00\uF8F1b</para>", "a 0 b"},
      {"white space collapses", "<para>\n  many\t\tspaces\u00A0 here  </para>", "many spaces here"},
  });
}

TEST(ParseModule, Formulas) {
  expect_renderings({
      {"inline formula", "<para>Let <m:math><m:mi>x</m:mi></m:math> be.</para>", "Let $x$ be."},
      {"formula then script merge", "<para>Area <m:math><m:mi>x</m:mi></m:math> <sup>2</sup> here</para>",
       "Area $x^{2}$ here"},
      {"display splits the paragraph",
       "<para>before <m:math display=\"block\"><m:mi>y</m:mi></m:math> after</para>", "before\n\n$$y$$\n\nafter"},
      {"equation makes display math", "<equation><m:math><m:mn>1</m:mn></m:math></equation>", "$$1$$"},
      {"empty formula renders nothing", "<para>a <m:math></m:math> b</para>", "a b"},
      {"display formula in a title becomes inline",
       "<section><title>On <m:math display=\"block\"><m:mi>z</m:mi></m:math></title></section>", "## On $z$"},
  });
}

TEST(ParseModule, FootnotesLinksAndCitations) {
  expect_renderings({
      {"footnote after its paragraph",
       "<para>Water<footnote>A note.</footnote> boils.<footnote> </footnote></para><para>Ice<footnote>Two.</footnote>"
       "</para>",
       "Water[^1] boils.\n\n[^1]: A note.\n\nIce[^2]\n\n[^2]: Two."},
      {"link label escaped", "<para><link url=\"https://x.org/a\">see [1]</link></para>", "[see \\[1\\]](https://x.org/a)"},
      {"empty link text shows the url", "<para><link url=\" http://x.org \"/></para>", "[http://x.org](http://x.org)"},
      {"url with brackets and spaces", "<para><link url=\"https://x.org/a_(b)\">w</link></para>",
       "[w](<https://x.org/a_(b)>)"},
      {"module link", "<para>See <link document=\"m12345\">the previous section</link>.</para>",
       "See the previous section (module m12345) ."},
      {"other link keeps its text", "<para>See <link target-id=\"f1\">figure</link>.</para>", "See figure ."},
      {"link to a non-web url", "<para><link url=\"ftp://x.org\" document=\"m1x\">it</link></para>", "it"},
      {"cite in italics", "<para><cite>Some Book</cite> and <cite url=\"file:///x\">Other</cite></para>",
       "*Some Book* and *Other*"},
      {"cite with a url", "<para><cite url=\"https://x.org\">Site</cite></para>", "[Site](https://x.org)"},
      {"cite with a note", "<para>Claim<cite><note>Rivera 2019.</note>ignored</cite></para>",
       "Claim[^1]\n\n[^1]: Rivera 2019."},
      {"empty cite", "<para>a<cite/>b</para>", "ab"},
  });
}

TEST(ParseModule, HeadingsAndLists) {
  expect_renderings({
      {"section depths",
       "<title>Top</title><section><title>One</title><section><title>Two</title><section><section><section>"
       "<section><title>Deep</title></section></section></section></section></section></section>",
       "**Top**\n\n## One\n\n### Two\n\n###### Deep"},
      {"boxes have bold titles", "<section><note><title>Watch out</title><para>Hot.</para></note></section>",
       "**Watch out**\n\nHot."},
      {"empty title", "<section><title> </title><para>x</para></section>", "x"},
      {"enumerated list", "<list list-type=\"enumerated\"><item>One</item><item>Two</item></list>", "1. One\n\n1. Two"},
      {"bulleted list", "<list><item>One</item><item>Two</item></list>", "- One\n\n- Two"},
      {"item starting with a para", "<list><item><para>Text</para></item></list>", "-\n\nText"},
      {"nested list", "<list><item>Outer<list list-type=\"enumerated\"><item>Inner</item></list></item></list>",
       "- Outer\n\n1. Inner"},
      {"list item under an enumerated item",
       "<list list-type=\"enumerated\"><item>a<list><item>b</item></list></item></list>", "1. a\n\n- b"},
  });
}

TEST(ParseModule, Tables) {
  expect_renderings({
      {"head and short body row",
       "<table><tgroup><thead><row><entry>A</entry><entry>B</entry></row></thead><tbody><row><entry>1</entry></row>"
       "</tbody></tgroup></table>",
       "| A | B |\n| --- | --- |\n| 1 |  |"},
      {"first row as header",
       "<table><tgroup><tbody><row><entry>x</entry><entry>y</entry></row><row><entry>1</entry><entry>2</entry></row>"
       "</tbody></tgroup></table>",
       "| x | y |\n| --- | --- |\n| 1 | 2 |"},
      {"two head rows merged",
       "<table><thead><row><entry>Quantity</entry><entry>Unit</entry></row><row><entry>Mass</entry><entry>kg</entry>"
       "</row></thead></table>",
       "| Quantity Mass | Unit kg |\n| --- | --- |"},
      {"two head rows with gaps",
       "<table><thead><row><entry>Speed</entry><entry/></row><row><entry/><entry>m/s</entry></row></thead></table>",
       "| Speed | m/s |\n| --- | --- |"},
      {"pipe escaped, caption first", "<table><title>Table 1</title><tbody><row><entry>a|b</entry></row></tbody></table>",
       "**Table 1**\n\n| a\\|b |\n| --- |"},
      {"empty first caption wins",
       "<table><caption> </caption><title>Late</title><row><entry>x</entry></row></table>", "| x |\n| --- |"},
      {"rows without entries", "<table><row/><row><para>x</para></row></table>", "|  |\n| --- |\n|  |"},
      {"nothing inside other elements", "<table><foot><row><entry>x</entry></row></foot></table>", ""},
      {"caption only", "<table><caption>Only</caption></table>", "**Only**"},
      {"table ends the paragraph", "<para>before<table><row><entry>c</entry></row></table>after</para>",
       "before\n\n| c |\n| --- |\n\nafter"},
  });
}

TEST(ParseModule, Quotes) {
  expect_renderings({
      {"paragraphs and attribution", "<quote><para>To be.</para><para>\u2014 Author</para></quote>",
       "> To be.\n>\n> \u2014 Author"},
      {"line break and horizontal bar", "<quote><para>To be.<newline/>  \u2015Author</para></quote>",
       "> To be.\n> \u2014 Author"},
      {"dash without space", "<quote><para>\u2014Author</para></quote>", "> \u2014 Author"},
      {"footnotes continue and follow the quote",
       "<para>A<footnote>one</footnote></para><quote><para>B<footnote>two</footnote></para></quote>"
       "<para>C<footnote>three</footnote></para>",
       "A[^1]\n\n[^1]: one\n\n> B[^2]\n\n[^2]: two\n\nC[^3]\n\n[^3]: three"},
      {"nested quotes", "<quote><para>out</para><quote><para>in</para></quote></quote>", "> out\n>\n> > in"},
      {"table inside a quote", "<quote><table><row><entry>a</entry></row><row><entry>b</entry></row></table></quote>",
       "> | a |\n> | --- |\n> | b |"},
      {"empty quote", "<quote> </quote>", ""},
      {"display formula in a quote", "<quote><para>x <m:math display=\"block\"><m:mi>y</m:mi></m:math></para></quote>",
       "> x\n>\n> $$y$$"},
  });
}

TEST(ParseModule, LengthCap) {
  const std::string long_text(12'500, 'a');
  EXPECT_EQ(render("<para>" + long_text + "</para>"), std::string(12'000, 'a') + std::string(kTruncationNotice));

  // Characters, not bytes: 12,000 two-byte letters fit exactly.
  std::string exact;
  for (int i = 0; i < 12'000; ++i) exact += "\u00E9";
  EXPECT_EQ(render("<para>" + exact + "</para>"), exact);
  // Another block after an exactly full text: its blank line no longer fits.
  EXPECT_EQ(render("<para>" + exact + "</para><para>b</para>"), exact + std::string(kTruncationNotice));

  // Trailing white space before the notice goes; an atom that would cross
  // the cap is dropped whole.
  const std::string words = std::string(11'995, 'w') + " ";
  EXPECT_EQ(render("<para>" + words + "<m:math><m:mi>x</m:mi><m:mi>y</m:mi><m:mi>z</m:mi></m:math></para>"),
            std::string(11'995, 'w') + std::string(kTruncationNotice));
}

}  // namespace
}  // namespace veltrani::tools::openstax
