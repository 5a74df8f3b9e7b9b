/*
 * Checks the MathML converter by exact comparison of strings, mostly from tables of input and
 * expected LaTeX that a short loop runs. Most pairs are wrapped in a math element, parsed,
 * converted as one row and tidied; the table and space tests call the converter on a single
 * element instead, because tidying would hide the spacing they look at. The token tests call the
 * helper functions with small strings. The last test feeds the inputs of the same case tables,
 * with textbook shapes and fence combinations, to KaTeX, so a pair added to a case table is
 * checked both for its exact text and for being parseable. Tests share only constant data and can
 * run in any order.
 */
#include "tools/mathml/mathml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>


namespace veltrani::tools::mathml {
namespace {

// Picks the first top-level element and passes over text before it. The reference points into
// `nodes`, so the caller must keep that vector in a named variable for as long as it uses the
// element; a parse result passed as a temporary would leave it dangling.
const xml::Element& only_element(const std::vector<xml::Node>& nodes) {
  for (const auto& n : nodes) {
    if (n.is_element()) return *n.element();
  }
  // A static empty element gives the function something to refer to when there is no element at
  // all. The test then fails on its text comparison and does not crash.
  static const xml::Element none;
  return none;
}

// A whole formula, converted as the module converter does.
std::string formula(const std::string& body) {
  // The wrapper lets a case hold several siblings or loose text. "<mo>(</mo><mi>x</mi><mo>)</mo>"
  // becomes three children of one row, which is what fence pairing needs to see. `nodes` stays
  // alive through the next line because the element belongs to it.
  auto nodes = xml::parse("<math>" + body + "</math>");
  return tidy(convert_children(only_element(nodes), MathContext{}));
}

// In the tables run through `formula` the input is the inside of a math element; in the table
// cases, which are converted as elements, it must have one root element of its own.
struct Case {
  std::string mathml;
  std::string latex;
};

void expect_formulas(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every wrong
  // case, and the streamed MathML tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(formula(c.mathml), c.latex) << c.mathml;
}

// One letter stays bare, a known function name becomes its control word, other words go into
// \operatorname, and a name with a digit into \mathrm. The nearest mathvariant wins: inside a bold
// mstyle, an mi marked italic gives \mathit{x} while its unmarked neighbour inherits \mathbf{sin}.
// An unknown variant is ignored, and a blank identifier gives nothing.
const std::vector<Case> kIdentifiers = {
    {"<mi>x</mi>", "x"},
    {"<mi> sin </mi>", "\\sin"},
    {"<mi mathvariant='normal'>sin</mi>", "\\mathrm{sin}"},
    {"<mi>xy</mi>", "\\operatorname{xy}"},
    {"<mi>x1</mi>", "\\mathrm{x1}"},
    {"<mi>\u03B1</mi>", "\\alpha"},
    {"<mi mathvariant='bold'>\u03B1</mi>", "\\boldsymbol{\\alpha}"},
    {"<mi mathvariant='bold'>v</mi>", "\\mathbf{v}"},
    {"<mi mathvariant='normal'>\u0394</mi>", "\\Delta"},
    {"<mi mathvariant='double-struck'>R</mi>", "\\mathbb{R}"},
    {"<mi mathvariant='unheard-of'>x</mi>", "x"},
    {"<mstyle mathvariant='double-struck'><mi>x</mi></mstyle>", "\\mathbb{x}"},
    {"<mstyle mathvariant='bold'><mi mathvariant='italic'>x</mi><mi>sin</mi></mstyle>", "\\mathit{x}\\mathbf{sin}"},
    {"<mi>\u03B1\u03B2</mi>", "\\alpha\\beta"},
    {"<mi>a_b</mi>", "a\\_b"},
    {"<mi>   </mi>", ""},
};

const std::vector<Case> kNumbersOperatorsText = {
    {"<mn>1 000</mn>", "1\\,000"},
    {"<mn>3,14</mn>", "3{,}14"},
    {"<mn>\u22125</mn>", "-5"},
    {"<mn>2.5</mn>", "2.5"},
    {"<mn mathvariant='bold'>2</mn>", "\\mathbf{2}"},
    {"<mo>{</mo>", "\\{"},
    {"<mo>\u2264</mo>", "\\le"},
    {"<mo>lim</mo>", "\\lim"},
    {"<mo>\u2016</mo>", "\\|"},
    {"<mo>||</mo>", "\\|"},
    {"<mo>\u2061</mo>", ""},
    {"<mo mathvariant='bold'>+</mo>", "+"},
    {"<mtext> and </mtext>", "\\text{ and }"},
    {"<mtext>   </mtext>", "\\ "},
    {"<mtext>\u03BCm</mtext>", "\\mu\\text{m}"},
    {"<mtext mathvariant='bold'>a \u2192 b</mtext>", "\\textbf{a }\\to\\textbf{ b}"},
    {"<mtext>50% of $5 & more_</mtext>", "\\text{50\\% of \\$5 \\& more\\_}"},
    {"<mtext>caf\u00E9 \u20AC</mtext>", "\\text{caf\u00E9 \u20AC}"},
    {"<mtext>a\tb</mtext>", "\\text{a b}"},
    {"<mtext>log</mtext>", "\\log"},
    {"<mn>2\u03C0r</mn>", "2\\pi r"},
    {"<ms>x</ms>", "\\text{x}"},
    {"<mglyph alt='\u2605'/>", "\u2605"},
};

// Missing children leave empty groups, so a fraction with one child is \frac{a}{}, but one with no
// children vanishes. A base of several characters is braced: without it, 10 with subscript 2 would
// attach the 2 to the zero alone. Prescripts hang on an empty group before the base, and a second
// pair of postscripts gets its own "{}", since TeX rejects two subscripts on one base.
const std::vector<Case> kFractionsRootsScripts = {
    {"<mfrac><mi>a</mi><mi>b</mi></mfrac>", "\\frac{a}{b}"},
    {"<mfrac linethickness=' 0 '><mi>a</mi><mi>b</mi></mfrac>", "\\genfrac{}{}{0pt}{}{a}{b}"},
    {"<mfrac linethickness='2px'><mi>a</mi><mi>b</mi></mfrac>", "\\frac{a}{b}"},
    {"<mfrac bevelled='true'><mi>a</mi><mi>b</mi></mfrac>", "{a}/{b}"},
    {"<mfrac><mi>a</mi></mfrac>", "\\frac{a}{}"},
    {"<mfrac></mfrac>", ""},
    {"<msqrt><mi>x</mi><mo>+</mo><mn>1</mn></msqrt>", "\\sqrt{x + 1}"},
    {"<mroot><mi>x</mi><mn>3</mn></mroot>", "\\sqrt[3]{x}"},
    {"<mroot><mi>x</mi><mrow/></mroot>", "\\sqrt[]{x}"},
    {"<mroot><mi>x</mi></mroot>", "\\sqrt{x}"},
    {"<msup><mi>x</mi><mn>2</mn></msup>", "x^{2}"},
    {"<msub><mn>10</mn><mn>2</mn></msub>", "{10}_{2}"},
    {"<msup><mi>f</mi><mo>\u2032</mo></msup>", "f'"},
    {"<msup><mi>f</mi><mo>\u2033</mo></msup>", "f''"},
    {"<msubsup><mi>x</mi></msubsup>", "x_{}^{}"},
    {"<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>", "x_{i}^{2}"},
    {"<msup><mrow/><mn>2</mn></msup>", "{}^{2}"},
    {"<msup><mi>\u03B1</mi><mn>2</mn></msup>", "\\alpha^{2}"},
    {"<msup><mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow><mn>2</mn></msup>", "{x + 1}^{2}"},
    {"<msup><mfrac><mi>a</mi><mi>b</mi></mfrac><mn>2</mn></msup>", "\\frac{a}{b}^{2}"},
    {"<msub><mi>x</mi><mo>-</mo></msub>", "x_{-}"},
    {"<mmultiscripts><mi>C</mi><mprescripts/><mn>6</mn><mn>14</mn></mmultiscripts>", "{}_{6}^{14}C"},
    {"<mmultiscripts><mi>C</mi><none/><mn>2</mn><mprescripts/><mn>6</mn><none/></mmultiscripts>",
     "{}_{6}C^{2}"},
    {"<mmultiscripts><mi>R</mi><mi>i</mi><none/><mi>j</mi></mmultiscripts>", "R_{i}{}_{j}"},
};

const std::vector<Case> kUnderOver = {
    {"<mover><mi>x</mi><mo>^</mo></mover>", "\\hat{x}"},
    {"<mover><mrow><mi>x</mi><mi>y</mi></mrow><mo>^</mo></mover>", "\\widehat{xy}"},
    {"<mover><mi>x</mi><mn>2</mn></mover>", "\\overset{2}{x}"},
    {"<mover><mi>v</mi><mo>\u2192</mo></mover>", "\\vec{v}"},
    {"<mover><mi>AB</mi><mo>\u2192</mo></mover>", "\\vec{\\operatorname{AB}}"},
    {"<mover><mi>x</mi><mo>\u00A8</mo></mover>", "\\ddot{x}"},
    {"<mover><mi>x</mi><mi>\u02D9</mi></mover>", "\\dot{x}"},
    {"<mover><mi>x</mi><mn>.</mn></mover>", "\\overset{.}{x}"},
    {"<munder><mi>x</mi><mo>_</mo></munder>", "\\underline{x}"},
    {"<munderover><mo>\u2211</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover>",
     "\\sum_{i = 1}^{n}"},
    {"<munderover><mi>x</mi><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover>",
     "\\overset{n}{\\underset{i = 1}{x}}"},
    {"<munder><mo>lim</mo><mrow><mi>x</mi><mo>\u2192</mo><mn>0</mn></mrow></munder>", "\\lim_{x \\to 0}"},
    {"<mover><mo>\u222B</mo><mi>b</mi></mover>", "\\int^{b}"},
    {"<munder><munder><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo>\u23DF</mo></munder><mtext>sum</mtext></munder>",
     "\\underbrace{a + b}_{\\text{sum}}"},
    {"<mover><munder><mi>x</mi><mo>\u2212</mo></munder><mo>~</mo></mover>", "\\tilde{\\underline{x}}"},
    {"<mover><mrow><mi>x</mi><mi>y</mi></mrow><mo>\u23DE</mo></mover>", "\\overbrace{xy}"},
    {"<munder></munder>", ""},
};

// \left and \right appear only when one pair encloses the row. "(a)(b)" and "|x| + |y|" begin and
// end with fences that are not partners, so they stay plain, and in "((a))" just the outer pair
// grows. White space between elements does not disturb the pairing, but loose text such as "t"
// does. An opening brace without a partner is closed by the invisible "\right.", because TeX
// demands a \right for each \left.
const std::vector<Case> kRowsFences = {
    {"<mo>(</mo><mi>x</mi><mo>)</mo>", "\\left(x\\right)"},
    {"<mo>[</mo><mn>0</mn><mo>,</mo><mn>1</mn><mo>)</mo>", "\\left[0, 1\\right)"},
    {"<mo>(</mo><mi>a</mi><mo>)</mo><mo>(</mo><mi>b</mi><mo>)</mo>", "(a)(b)"},
    {"<mo>(</mo><mo>(</mo><mi>a</mi><mo>)</mo><mo>)</mo>", "\\left((a)\\right)"},
    {"<mo>|</mo><mi>x</mi><mo>|</mo>", "\\left|x\\right|"},
    {"<mo>|</mo><mi>x</mi><mo>|</mo><mo>+</mo><mo>|</mo><mi>y</mi><mo>|</mo>", "|x| + |y|"},
    {"<mo>\u2016</mo><mi>v</mi><mo>\u2016</mo>", "\\left\\|v\\right\\|"},
    {"<mo>\u27E8</mo><mi>\u03C8</mi><mo>\u27E9</mo>", "\\left\\langle\\psi\\right\\rangle"},
    {"<mo>\u230A</mo><mi>x</mi><mo>\u230B</mo>", "\\left\\lfloor x\\right\\rfloor"},
    {"<mo stretchy='false'>(</mo><mi>x</mi><mo>)</mo>", "(x)"},
    {"<mo>(</mo>t<mi>x</mi><mo>)</mo>", "(tx)"},
    {"<mo>(</mo> <mi>x</mi> <mo>)</mo>", "\\left(x\\right)"},
    {"<mo>{</mo><mi>x</mi><mo>}</mo>", "\\left\\{x\\right\\}"},
    {"<mo>{</mo><mi>x</mi><mo>,</mo><mi>y</mi>", "\\left\\{x, y\\right."},
    {"<mo>(</mo><mtable><mtr><mtd><mn>1</mn></mtd><mtd><mn>0</mn></mtd></mtr>"
     "<mtr><mtd><mn>0</mn></mtd><mtd><mn>1</mn></mtd></mtr></mtable><mo>)</mo>",
     "\\left(\\begin{matrix}1 & 0 \\\\ 0 & 1\\end{matrix}\\right)"},
    {"<mo>[</mo><mrow><mrow><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable></mrow></mrow><mo>]</mo>",
     "\\left[\\begin{matrix}a\\end{matrix}\\right]"},
    {"<mi>a</mi><mo>=</mo><mi>b</mi><mo>;</mo><mi>c</mi><mo>\u2208</mo><mi>S</mi>", "a = b; c \\in S"},
    {"<mi>\u03B1</mi><mi>x</mi>", "\\alpha x"},
    {"<mrow>a<mi>b</mi> c </mrow>", "abc"},
    {"<mn>2</mn><mo>\u2062</mo><mi>x</mi>", "2x"},
};

// When there are more gaps than separators, the last one repeats: "; ," over four children gives
// "a; b, c, d". An absent open attribute means "(", but an empty one means the invisible "\left.".
// A TeX annotation replaces the rest of a semantics element unless it is blank, in which case the
// ordinary child is used. An maction shows its first child only.
const std::vector<Case> kFencedEnclosedStyled = {
    {"<mfenced><mi>a</mi><mi>b</mi></mfenced>", "\\left(a, b\\right)"},
    {"<mfenced separators=''><mi>a</mi><mi>b</mi></mfenced>", "\\left(ab\\right)"},
    {"<mfenced open=''><mi>a</mi><mi>b</mi></mfenced>", "\\left.a, b\\right)"},
    {"<mfenced open='[' close='}' separators='; ,'><mi>a</mi><mi>b</mi><mi>c</mi><mi>d</mi></mfenced>",
     "\\left[a; b, c, d\\right\\}"},
    {"<mfenced open='&lt;'><mi>a</mi></mfenced>", "\\left(a\\right)"},
    {"<mfenced open='\u27E8' close='\u27E9'><mi>a</mi><mi>b</mi></mfenced>", "\\left\\langle a, b\\right\\rangle"},
    {"<mfenced open='\u230A' close='\u230B'><mi>x</mi></mfenced><mi>y</mi>", "\\left\\lfloor x\\right\\rfloor y"},
    {"<mfenced separators='x'><mi>\u03B1</mi><mi>b</mi></mfenced>", "\\left(\\alpha x b\\right)"},
    {"<mfenced><mtable><mtr><mtd><mn>1</mn></mtd></mtr></mtable></mfenced>",
     "\\left(\\begin{matrix}1\\end{matrix}\\right)"},
    {"<menclose notation='updiagonalstrike'><mi>x</mi></menclose>", "\\cancel{x}"},
    {"<menclose notation='updiagonalstrike downdiagonalstrike'><mi>x</mi></menclose>", "\\xcancel{x}"},
    {"<menclose notation='circle'><mi>x</mi></menclose>", "\\boxed{x}"},
    {"<menclose notation='left'><mi>x</mi></menclose>", "\\mid x"},
    {"<menclose notation='right'><mi>x</mi></menclose>", "x \\mid"},
    {"<menclose notation='top'><mi>x</mi></menclose>", "\\overline{x}"},
    {"<menclose notation='bottom'><mi>x</mi></menclose>", "\\underline{x}"},
    {"<menclose><mi>x</mi></menclose>", "x"},
    {"<mstyle displaystyle='true'><mfrac><mn>1</mn><mn>2</mn></mfrac></mstyle>", "{\\displaystyle \\frac{1}{2}}"},
    {"<mphantom><mi>x</mi></mphantom>", "\\phantom{x}"},
    {"<maction><mi>a</mi><mi>b</mi></maction>", "a"},
    {"<maction/>", ""},
    {"<semantics><mi>x</mi><annotation encoding='application/x-tex'> \\alpha^2 </annotation></semantics>",
     "\\alpha^2"},
    {"<semantics><annotation encoding='TeX'>  </annotation><annotation-xml/><mi>y</mi></semantics>", "y"},
    {"<semantics><annotation>t</annotation></semantics>", ""},
    {"<mpadded><mi>x</mi></mpadded><merror><mi>y</mi></merror><unknown><mi>z</mi></unknown>", "xyz"},
    {"<mi>a</mi><mspace width='1em'/><mi>b</mi>", "a\\quad b"},
    {"<mi>a</mi><mspace linebreak='newline'/><mi>b</mi>", "a b"},
};

// Converted as elements (untidied), so the rows' own spacing shows.
const std::vector<Case> kTables = {
    {"<mtable><mtr><mtd><mi>x</mi></mtd><mtd><mo>=</mo><mn>1</mn></mtd></mtr>"
     "<mtr><mtd><mo>=</mo><mn>2</mn></mtd></mtr></mtable>",
     "\\begin{aligned}x &= 1 \\\\ & = 2\\end{aligned}"},
    {"<mtable><mtr><mtd><mi>x</mi></mtd><mtd><mo>=</mo><mn>1</mn></mtd></mtr>"
     "<mtr><mtd></mtd><mtd><mo>=</mo><mn>2</mn></mtd></mtr></mtable>",
     "\\begin{aligned}x &= 1 \\\\  &= 2\\end{aligned}"},
    {"<mtable columnalign='left right'><mtr><mtd><mn>1</mn></mtd><mtd><mn>2</mn></mtd><mtd><mn>3</mn></mtd></mtr>"
     "</mtable>",
     "\\begin{array}{lrr}1 & 2 & 3\\end{array}"},
    {"<mtable columnalign='left'><mtr><mtd columnalign='right'><mn>1</mn></mtd><mtd><mn>2</mn></mtd></mtr>"
     "<mtr><mtd><mn>3</mn></mtd></mtr></mtable>",
     "\\begin{array}{rl}1 & 2 \\\\ 3\\end{array}"},
    // "\\left" is no "\\le" and "\\simeq" no "\\sim".
    {"<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mo>(</mo><mi>b</mi><mo>)</mo></mtd></mtr></mtable>",
     "\\begin{array}{cc}a & \\left(b\\right)\\end{array}"},
    {"<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mo>\u2243</mo><mi>b</mi></mtd></mtr></mtable>",
     "\\begin{aligned}a &\\simeq b\\end{aligned}"},
    {"<mtable><mlabeledtr><mtd><mtext>(1)</mtext></mtd><mtd><mi>x</mi></mtd><mtd><mo>&lt;</mo><mn>1</mn></mtd>"
     "</mlabeledtr></mtable>",
     "\\begin{aligned}x &< 1\\end{aligned}"},
    {"<mtable><mtr><mtd/><mtd> </mtd></mtr><mtr><mtd><mi>y</mi></mtd></mtr><mi>ignored</mi></mtable>",
     "\\begin{array}{c}y\\end{array}"},
    {"<mtable><mtr/></mtable>", ""},
};

// Every fence text the fence table knows, and the empty one.
const std::vector<std::string> kFenceTexts = {
    "",       "(",      ")",      "[",      "]",      "|",      "{",      "}",      "||",     "\u2016", "\u2225",
    "\u27E8", "\u2329", "\u3008", "\u27E9", "\u232A", "\u3009", "\u230A", "\u230B", "\u2308", "\u2309",
};

// Formulas of the shapes textbooks carry, for the KaTeX check.
const std::vector<std::string> kTextbookShapes = {
    "<mi>F</mi><mo>=</mo><mfrac><mrow><mi>G</mi><msub><mi>m</mi><mn>1</mn></msub><msub><mi>m</mi><mn>2</mn></msub></mrow>"
    "<msup><mi>r</mi><mn>2</mn></msup></mfrac>",
    "<mi>x</mi><mo>=</mo><mfrac><mrow><mo>\u2212</mo><mi>b</mi><mo>\u00B1</mo><msqrt><msup><mi>b</mi><mn>2</mn></msup>"
    "<mo>\u2212</mo><mn>4</mn><mi>a</mi><mi>c</mi></msqrt></mrow><mrow><mn>2</mn><mi>a</mi></mrow></mfrac>",
    "<msub><mi>v</mi><mtext>avg</mtext></msub><mo>=</mo><mfrac><mrow><mi>\u0394</mi><mi>x</mi></mrow>"
    "<mrow><mi>\u0394</mi><mi>t</mi></mrow></mfrac><mo>=</mo><mn>3.0</mn><mspace width='0.2em'/>"
    "<mtext>m/s</mtext>",
    "<mrow><mi>f</mi><mo>(</mo><mi>x</mi><mo>)</mo></mrow><mo>=</mo><mrow><mo>{</mo><mtable>"
    "<mtr><mtd><msup><mi>x</mi><mn>2</mn></msup></mtd><mtd><mtext>if&#160;</mtext><mi>x</mi><mo>\u2265</mo><mn>0</mn></mtd></mtr>"
    "<mtr><mtd><mo>\u2212</mo><mi>x</mi></mtd><mtd><mtext>otherwise</mtext></mtd></mtr></mtable></mrow>",
    "<munderover><mo>\u222B</mo><mi>a</mi><mi>b</mi></munderover><mi>f</mi><mo>\u2061</mo><mo>(</mo><mi>x</mi>"
    "<mo>)</mo><mspace width='thinmathspace'/><mi>d</mi><mi>x</mi>",
    "<mmultiscripts><mi>U</mi><mprescripts/><mn>92</mn><mn>235</mn></mmultiscripts><mo>\u2192</mo>"
    "<mmultiscripts><mi>Th</mi><mprescripts/><mn>90</mn><mn>231</mn></mmultiscripts><mo>+</mo>"
    "<mmultiscripts><mi>He</mi><mprescripts/><mn>2</mn><mn>4</mn></mmultiscripts>",
    "<msub><mtext>H</mtext><mn>2</mn></msub><mtext>O</mtext><mo>\u21CC</mo><msup><mtext>H</mtext><mo>+</mo></msup>"
    "<mo>+</mo><msup><mtext>OH</mtext><mo>\u2212</mo></msup>",
    "<mi>\u2207</mi><mo>\u00D7</mo><mover><mi>E</mi><mo>\u2192</mo></mover><mo>=</mo><mo>\u2212</mo>"
    "<mfrac><mrow><mo>\u2202</mo><mover><mi>B</mi><mo>\u2192</mo></mover></mrow><mrow><mo>\u2202</mo><mi>t</mi></mrow></mfrac>",
    "<mtext>50% of $5 &amp; 2^3 ~ x_1 \\ {braces} #1</mtext>",
    "<mi>\u212B</mi><mo>,</mo><mn>37</mn><mo>\u00B0</mo><mtext>C</mtext><mo>,</mo><mi>\u210F</mi><mo>,</mo>"
    "<mi>\u2113</mi><mo>\u2026</mo>",
    "<mmultiscripts><mi>R</mi><mi>i</mi><none/><none/><mi>j</mi><mi>k</mi><mi>l</mi></mmultiscripts>",
};

TEST(MathmlTokens, Identifiers) {
  expect_formulas(kIdentifiers);
}

TEST(MathmlTokens, NumbersOperatorsAndText) {
  expect_formulas(kNumbersOperatorsText);
}

// Goes through the whole Unicode range, so a symbol added, lost or mapped by accident changes a
// total. Whoever changes the symbol table on purpose must update both totals here.
TEST(MathmlTokens, SymbolTableIsTheContractOfItsCallers) {
  std::size_t mapped = 0;
  std::size_t empty = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (auto s = symbol(c)) {
      ++mapped;
      // An empty result means the character is known and prints nothing, as with the invisible
      // times U+2062. That differs from no result at all, so the two are counted apart.
      if (s->empty()) ++empty;
    }
  }
  EXPECT_EQ(mapped, 188u);
  EXPECT_EQ(empty, 5u);
  EXPECT_EQ(symbol(U'\u2192'), "\\to");
  EXPECT_EQ(symbol(U'\u2212'), "-");
  EXPECT_EQ(symbol(U'\u2062'), "");
  EXPECT_EQ(symbol(U'\u00C5'), "\\text{\u00C5}");
  EXPECT_EQ(symbol(U'\u23DF'), "\\underbrace{}");
  // No result tells the caller that the table does not know the character and that it has to be
  // kept or escaped some other way. The backslash is among these, although it is special to TeX.
  EXPECT_EQ(symbol(U'a'), std::nullopt);
  EXPECT_EQ(symbol(U'\\'), std::nullopt);
  EXPECT_EQ(symbol(U'\u20AC'), std::nullopt);
}

// Math and text mode escape the same character differently: "~" is \sim in math but
// \textasciitilde in text. Replacements that are control words carry a trailing space, so that a
// letter coming next is not read as part of the name.
TEST(MathmlTokens, EscapingAndJoining) {
  EXPECT_EQ(escape_math_text("a_b"), "a\\_b");
  EXPECT_EQ(escape_math_text("x^2"), "x\\hat{}2");
  EXPECT_EQ(escape_math_text("\\~#"), "\\backslash \\sim \\#");
  EXPECT_EQ(escape_math_text("\u03B1x"), "\\alpha x");
  EXPECT_EQ(escape_math_text("xy"), "xy");
  EXPECT_EQ(escape_text_char(U'~'), "\\textasciitilde ");
  EXPECT_EQ(escape_text_char(U'^'), "\\textasciicircum ");
  EXPECT_EQ(escape_text_char(U'\\'), "\\textbackslash ");
  EXPECT_EQ(symbol_or_escaped(""), "");
  EXPECT_EQ(symbol_or_escaped("\u2212"), "-");
  EXPECT_EQ(symbol_or_escaped("{"), "\\{");

  // A space goes in only where an ending control word would swallow the next letter: \alpha and
  // "x" need one, or TeX would look for \alphax. A digit or a backslash ends a control word by
  // itself, and the double backslash and "\," are control symbols, which take no further letters.
  const struct {
    std::string out, piece, joined;
  } pushes[] = {
      {"\\alpha", "x", "\\alpha x"},
      {"\\\\", "x", "\\\\x"},
      {"\\alpha", "\\beta", "\\alpha\\beta"},
      {"x", "y", "xy"},
      {"\\,", "x", "\\,x"},
      {"\\alpha", "", "\\alpha"},
      {"\\alpha", "2", "\\alpha2"},
      {"", "x", "x"},
  };
  for (const auto& p : pushes) {
    // `push` appends in place, so each round works on its own copy; the original is still needed
    // for the failure message.
    std::string out = p.out;
    push(out, p.piece);
    EXPECT_EQ(out, p.joined) << p.out << " + " << p.piece;
  }
}

// Scripts taken from prose stay math when they are numbers, simple expressions or a short word
// such as "max", with a minus sign or en dash turned into "-". Longer words and text with spaces
// go into \text, where a run of white space, line breaks included, becomes one space. A blank
// script gives an empty string, not an empty \text group.
TEST(MathmlTokens, ProseScripts) {
  const std::pair<std::string, std::string> cases[] = {
      {"2", "2"},
      {"\u22121", "-1"},
      {"\u20132", "-2"},
      {"n+1", "n+1"},
      {"max", "max"},
      {" 2 ", "2"},
      {"total", "\\text{total}"},
      {"a b", "\\text{a b}"},
      {"a  \n b", "\\text{a b}"},
      {"2\u03B8", "\\text{2}\\theta"},
      {"x_1", "\\text{x\\_1}"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [text, latex] : cases) EXPECT_EQ(script_text_to_latex(text), latex) << text;
}

TEST(MathmlTokens, FencesAndAccents) {
  auto el = [](const std::string& s) {
    // Keeps each parsed tree until the program ends, since the returned pointer leads into it.
    // When the outer vector grows it moves the inner ones, which keep their storage, so earlier
    // pointers stay good.
    static std::vector<std::vector<xml::Node>> keep;
    keep.push_back(xml::parse(s));
    return &only_element(keep.back());
  };
  // The second argument is what holds when the element says nothing about stretching; a stretchy
  // attribute overrides it in both directions. White space around the fence text is ignored, and
  // the element must be an mo, whatever it contains.
  EXPECT_TRUE(is_stretchy_fence(*el("<mo>(</mo>"), true));
  EXPECT_FALSE(is_stretchy_fence(*el("<mo>(</mo>"), false));
  EXPECT_FALSE(is_stretchy_fence(*el("<mo stretchy='false'>(</mo>"), true));
  EXPECT_TRUE(is_stretchy_fence(*el("<mo stretchy='true'> | </mo>"), false));
  EXPECT_FALSE(is_stretchy_fence(*el("<mi>(</mi>"), true));

  // The flag tells the opening side from the closing one, which matters for text that is no known
  // fence: "<" falls back to "(" or ")" by its side. An empty text gives ".", since \left and
  // \right must each be followed by a delimiter.
  const std::tuple<std::string, bool, std::string> fences[] = {
      {"", true, "."},          {"[", true, "["},           {"}", false, "\\}"},
      {"\u2225", true, "\\|"},  {"\u3008", true, "\\langle"}, {"\u232A", false, "\\rangle"},
      {"\u230A", true, "\\lfloor"}, {"\u2309", false, "\\rceil"}, {"<", true, "("},
      {"<", false, ")"},
  };
  for (const auto& [text, opening, latex] : fences) EXPECT_EQ(fence_latex(text, opening), latex) << text;

  // The pair holds the accent for a base that is a single unit and then the one that stretches
  // over a longer base. Text that is no accent gives no value, which is how a plain "2" ends up in
  // \overset.
  EXPECT_EQ(over_accent("\u20D7"), (std::pair<std::string_view, std::string_view>{"\\vec", "\\overrightarrow"}));
  EXPECT_EQ(over_accent("\u2014"), (std::pair<std::string_view, std::string_view>{"\\bar", "\\overline"}));
  EXPECT_EQ(over_accent("2"), std::nullopt);
  EXPECT_EQ(under_accent("\u0332"), "\\underline");
  EXPECT_EQ(under_accent("\u2014"), std::nullopt);  // an over-bar only
}

TEST(MathmlLayout, FractionsRootsAndScripts) {
  expect_formulas(kFractionsRootsScripts);
}

TEST(MathmlLayout, UnderOverAccentsAndLimits) {
  expect_formulas(kUnderOver);
}

TEST(MathmlLayout, RowsAndFences) {
  expect_formulas(kRowsFences);
}

TEST(MathmlLayout, Tables) {
  for (const auto& c : kTables) {
    auto nodes = xml::parse(c.mathml);
    // Calling `convert` keeps spacing that `tidy` would remove. In the second case the empty first
    // cell leaves two spaces before "&", one from the row separator and one from the row itself.
    EXPECT_EQ(convert(only_element(nodes), MathContext{}), c.latex) << c.mathml;
  }
}

TEST(MathmlLayout, FencedEnclosedStyledAndSpaced) {
  expect_formulas(kFencedEnclosedStyled);
}

TEST(MathmlLayout, SpaceWidths) {
  // Values sit on and around the limits. 8px is 8 × 0.0625 = 0.5em and 5pt is 5 / 10 = 0.5em, so
  // both give "\;". 2.5e-1em is exactly 0.25, which is no longer below the first limit and gives
  // "\:", and 1.5em likewise passes \quad and gives \qquad. Zero and negative widths give nothing,
  // while a width that cannot be read, such as "1.2.3em", or is absent gives a control space.
  const std::pair<std::string, std::string> cases[] = {
      {"<mspace width='0.2em'/>", "\\,"},         {"<mspace width='0.3em'/>", "\\:"},
      {"<mspace width='0.5em'/>", "\\;"},         {"<mspace width='1em'/>", "\\quad "},
      {"<mspace width='2em'/>", "\\qquad "},       {"<mspace width='8px'/>", "\\;"},
      {"<mspace width='1ex'/>", "\\;"},           {"<mspace width='5pt'/>", "\\;"},
      {"<mspace width=' +1.5em '/>", "\\qquad "}, {"<mspace width='2.5e-1em'/>", "\\:"},
      {"<mspace width='-1em'/>", ""},             {"<mspace width='0em'/>", ""},
      {"<mspace width='thickmathspace'/>", "\\:"}, {"<mspace width='mediummathspace'/>", "\\,"},
      {"<mspace width='veryverythickmathspace'/>", "\\;"},
      {"<mspace width='3'/>", "\\ "},             {"<mspace width='em'/>", "\\ "},
      {"<mspace width='infem'/>", "\\ "},         {"<mspace width='1.2.3em'/>", "\\ "},
      {"<mspace/>", "\\ "},
  };
  for (const auto& [mathml, latex] : cases) {
    auto nodes = xml::parse(mathml);
    // Compared without tidying, which would strip the space that ends "\quad " and "\qquad ".
    EXPECT_EQ(mspace(only_element(nodes)), latex) << mathml;
  }
}

TEST(MathmlLayout, TidyAndGrouping) {
  const std::pair<std::string, std::string> tidies[] = {
      {"a   b", "a b"},     {"  x  ", "x"},         {"x\\ ", "x\\ "},
      {"x\\   ", "x\\ "},   {"a\t\tb\n", "a\t\tb\n"}, {"   ", ""},
      {"\n x", "x"},
  };
  for (const auto& [in, out] : tidies) EXPECT_EQ(tidy(in), out) << in;

  // A wrong "true" here would put a script on the last character alone, which is why "10" and "x'"
  // are rejected. A lone "+", "-" or prime is rejected too, although it is one character. An
  // escaped brace does not close a group, so "{a\\}b}" is one unit, and an optional argument, as
  // in \sqrt[3]{x}, rules a command out.
  const std::pair<std::string, bool> atomic[] = {
      {"", false},           {"x", true},          {"\u03B1", true},       {"'", false},
      {"+", false},          {"-", false},         {"\\alpha", true},      {"\\{", true},
      {"\\,", true},         {"\\frac{a}{b}", true}, {"\\sqrt[3]{x}", false}, {"\\mathbf{x}y", false},
      {"\\{a\\}", false},    {"{ab}", true},       {"{a}{b}", false},      {"{a\\}b}", true},
      {"{a", false},         {"10", false},        {"ab", false},          {"x'", false},
  };
  for (const auto& [text, expected] : atomic) EXPECT_EQ(is_atomic(text), expected) << text;

  // Several groups in a row are accepted here, unlike in the test for one unit. An empty text has
  // no group and fails, as does a group that is never closed.
  const std::pair<std::string, bool> spans[] = {
      {"{a}{b}", true}, {"{a}", true}, {"{a}x", false}, {"x{a}", false}, {"", false}, {"{a", false}, {"{\\}}", true},
  };
  for (const auto& [text, expected] : spans) EXPECT_EQ(groups_span(text), expected) << text;
}

// Every LaTeX text the converter makes for the corpus must parse in a real
// TeX-math parser: KaTeX, run by node from tests/katex (installed by
// scripts/install-deps).
TEST(MathmlLayout, OutputParsesInKatex) {
  // The build has to define this macro as the directory that holds check.js and the installed
  // packages; without it the test does not compile.
  const std::filesystem::path katex_dir = VELTRANI_KATEX_DIR;
  // The test skips when node cannot be found, so a machine without it still passes the rest, and
  // the report shows the skip and its reason.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(katex_dir / "node_modules" / "katex")) {
    GTEST_SKIP() << "KaTeX is not installed in " << katex_dir << " (run scripts/install-deps)";
  }
  // The process id keeps two test processes running at the same time from writing into each
  // other's files.
  const auto work = std::filesystem::temp_directory_path() / ("mathml-katex-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  {
    // The inner block closes the stream at its end, which puts all the lines on disk before node
    // opens the file.
    std::ofstream out(work / "formulas.txt", std::ios::binary);
    std::vector<std::string> mathml = kTextbookShapes;
    // Pointers keep the tables from being copied into the list. A new case table must be added
    // here by hand to reach KaTeX.
    for (const auto* cases : {&kIdentifiers, &kNumbersOperatorsText, &kFractionsRootsScripts, &kUnderOver,
                              &kRowsFences, &kTables, &kFencedEnclosedStyled}) {
      // Only the input is taken. What KaTeX gets is the converter's real output, so this check
      // does not depend on the expected strings.
      for (const Case& c : *cases) mathml.push_back(c.mathml);
    }
    // Each fence on either side, with a letter inside and one after.
    for (const std::string& fence : kFenceTexts) {
      // The trailing x sits right behind the closing fence, so "\right\rangle" and the letter
      // would merge into an unknown command if the joining space were lost.
      mathml.push_back("<mfenced open='" + fence + "' close='" + fence + "'><mi>a</mi><mi>b</mi></mfenced><mi>x</mi>");
    }
    for (const std::string& m : mathml) {
      // The table cases are wrapped and tidied here as well, so their spacing may differ from the
      // strings their own test expects.
      std::string latex = formula(m);
      // Some inputs rightly convert to nothing, such as an empty fraction, and would only add
      // blank lines.
      if (latex.empty()) continue;
      // One formula a line: a line break inside is a space to TeX.
      for (char& ch : latex) {
        if (ch == '\n') ch = ' ';
      }
      out << latex << '\n';
    }
  }
  // The error stream goes into the same report, so a failure of node itself, such as a script it
  // cannot load, is shown along with rejected formulas.
  const std::string command = "node " + (katex_dir / "check.js").string() + " " + (work / "formulas.txt").string() +
                              " > " + (work / "report.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(work / "report.txt");
  // The whole report is read into memory before the directory is deleted, because the failure
  // message needs it afterwards.
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(work);
  // The check comes after the clean-up, so a failing run leaves no files behind. Its message
  // carries the full report.
  EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace veltrani::tools::mathml
