/*
 * Checks which byte ranges of a Markdown text may be wrapped in marks. Most cases are rows of a
 * table: quotes are looked up in the text to make highlights, segments cuts them, and mark puts
 * the result back into the text, so that the expected value reads like the exported line. Separate
 * tests cover input at the edges, very long lines and the rule check. The long lines have no time
 * limit of their own; a search that grew with the square of the length would show as a very slow
 * run.
 */
#include "documents/annotate/segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::documents::annotate {
namespace {

using Color = store::HighlightColor;

// A highlight over the first occurrence of `quote` (from `after` on).
struct Quote {
  std::string quote;
  // One of k, e and c, as read by color_of.
  char color = 'k';
  std::size_t after = 0;
};

// Any letter but k and e gives Confusing, so a mistyped one is not reported.
Color color_of(char c) { return Color{c == 'k' ? Color::Key : c == 'e' ? Color::Exam : Color::Confusing}; }
// The reverse of color_of for k, e and c, so that colours can be compared as a short string.
char letter(Color c) { return c.value == Color::Key ? 'k' : c.value == Color::Exam ? 'e' : 'c'; }

struct Case {
  const char* name;
  std::string text;
  std::vector<Quote> quotes;
  std::string marked;   // the text with "==" around each segment
  // Left empty, the colours are not compared at all.
  std::string colors = "";  // one letter per segment, when the case is about colours
};

// Relies on segments that are in text order and do not overlap. If one began before pos, the
// unsigned length would wrap round, the rest of the text would be copied, and the comparison would
// fail.
std::string mark(std::string_view text, const std::vector<Highlight>& segs) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& s : segs) {
    out.append(text.substr(pos, s.start - pos));
    out += "==";
    out.append(text.substr(s.start, s.end - s.start));
    out += "==";
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

TEST(Segments, Table) {
  // Two rows traced. In the dollar math row the quote covers bytes 2 to 8 and the formula 5 to 13,
  // so the highlight grows to 2 to 13. In the row with the unclosed strong marker, the two stars
  // at byte 0 find no partner, the scan moves one byte on, and the single star at 1 closes at 3;
  // the first star therefore stays outside the mark. Rows with two quotes depend on order: the
  // highlight that starts first gives the colour, and with equal starts the one listed first does.
  const Case cases[] = {
      // Widening over what a mark must not cut.
      {"inline code", "see the `code span` now", {{"the `co"}}, "see ==the `code span`== now"},
      {"double-backtick code", "a ``x ` y`` b", {{"x"}}, "a ==``x ` y``== b"},
      {"a longer run closes a shorter one", "``a``` b", {{"a"}}, "==``a``==` b"},
      {"dollar math", "mass $E=mc^2$ here", {{"ss $E="}}, "ma==ss $E=mc^2$== here"},
      {"link", "a [link text](http://x.y) b", {{"a [li"}}, "==a [link text](http://x.y)== b"},
      {"image", "x ![alt](f.png) y", {{"al"}}, "x ==![alt](f.png)== y"},
      {"chemistry", "water \\ce{H2O} forms", {{"H2"}}, "water ==\\ce{H2O}== forms"},
      {"unit with option and nested braces", "\\SI[per]{3{1}}{m} x", {{"1"}}, "==\\SI[per]{3{1}}{m}== x"},
      {"strong", "some **bold** words", {{"bo"}}, "some ==**bold**== words"},
      {"emphasis", "an _it_ here", {{"i"}}, "an ==_it_== here"},
      {"inline math \\(", "so \\(x+1\\) is", {{"x"}}, "so ==\\(x+1\\)== is"},
      {"autolink", "<http://a.b> x", {{"a.b"}}, "==<http://a.b>== x"},
      {"escape", "a \\* b * c", {{"a \\"}}, "==a \\*== b * c"},
      {"escaped dollar is no math", "cost \\$5 and $x$", {{"5"}}, "cost \\$==5== and $x$"},
      {"ending where code starts is not widened", "abc`code`", {{"abc"}}, "==abc==`code`"},
      {"starting where code ends is not widened", "`code`abc", {{"abc"}}, "`code`==abc=="},
      // Unclosed constructs protect nothing.
      {"\\( without \\)", "\\( no close", {{"no"}}, "\\( ==no== close"},
      {"backticks never closed", "a ``b c", {{"b"}}, "a ``==b== c"},
      {"\\ce{ without its brace", "\\ce{H2O", {{"H2"}}, "\\ce{==H2==O"},
      {"![ at the end", "see ![", {{"see"}}, "==see== !["},
      {"unclosed ** opens emphasis one later", "**a* b", {{"a"}}, "*==*a*== b"},
      // Lines and block prefixes.
      {"two bullets", "- one\n- two", {{"- one\n- two"}}, "- ==one==\n- ==two=="},
      {"indented bullet", "  * one", {{"one"}}, "  * ==one=="},
      {"numbered item", "12) item", {{"12) item"}}, "12) ==item=="},
      {"block quote, nested", "> > deep", {{"> > deep"}}, "> > ==deep=="},
      {"heading", "## Title here", {{"## Title here"}}, "## ==Title here=="},
      {"hashes without a space", "###x", {{"###x"}}, "==###x=="},
      {"seven hashes are no heading", "####### x", {{"####### x"}}, "==####### x=="},
      {"CRLF lines", "one\r\ntwo", {{"one\r\ntwo"}}, "==one==\r\n==two=="},
      {"rule skipped", "text\n- - -\nmore", {{"text\n- - -\nmore"}}, "==text==\n- - -\n==more=="},
      {"table row cells", "| a | b |", {{"| a | b |"}}, "| ==a== | ==b== |"},
      {"table row, partly", "| a | bc |", {{"c |"}}, "| a | b==c== |"},
      {"table delimiter row", "|---|:-:|", {{"|---|:-:|"}}, "|---|:-:|"},
      {"code fence", "```\ncode\n```\nafter", {{"```\ncode\n```\nafter"}}, "```\ncode\n```\n==after=="},
      {"tilde fence", "~~~\ncode\n~~~\nafter", {{"code\n~~~\nafter"}}, "~~~\ncode\n~~~\n==after=="},
      {"display math", "$$\nx^2\n$$\nafter", {{"x^2\n$$\nafter"}}, "$$\nx^2\n$$\n==after=="},
      {"display math closed inside a line", "\\[\na \\] b\nafter", {{"a \\] b\nafter"}}, "\\[\na \\] b\n==after=="},
      {"same-line display math", "$$x$$\nnext", {{"$$x$$\nnext"}}, "$$x$$\n==next=="},
      {"same-line \\[ math", "\\[x\\]\nnext", {{"\\[x\\]\nnext"}}, "\\[x\\]\n==next=="},
      // Overlaps and touches.
      {"overlap merged, first colour", "alpha beta gamma", {{"alpha beta", 'k'}, {"beta gamma", 'e'}},
       "==alpha beta gamma==", "k"},
      {"overlap merged, first by start", "alpha beta gamma", {{"beta gamma", 'e'}, {"alpha beta", 'c'}},
       "==alpha beta gamma==", "c"},
      {"touching stay apart", "alphabeta", {{"alpha", 'k'}, {"beta", 'e'}}, "==alpha====beta==", "ke"},
      {"widened into an overlap", "x `ab cd` y", {{"ab", 'k'}, {"cd", 'e'}}, "x ==`ab cd`== y", "k"},
      {"only white space", "a   b", {{"   "}}, "a   b"},
      {"one highlight over three lines", "one\n\ntwo", {{"one\n\ntwo", 'c'}}, "==one==\n\n==two==", "cc"},
  };
  for (const auto& c : cases) {
    std::vector<Highlight> hs;
    for (const auto& q : c.quotes) {
      auto at = c.text.find(q.quote, q.after);
      // A quote that is not in its text is a mistake in the table. Going on would build a
      // highlight from npos, so the whole test stops here.
      ASSERT_NE(at, std::string::npos) << c.name;
      // Offsets are bytes and the end is exclusive, as segments expects. The highlights keep the
      // order of the quotes, which decides the colour when widened starts are equal.
      hs.push_back({at, at + q.quote.size(), color_of(q.color)});
    }
    auto segs = segments(c.text, hs);
    EXPECT_EQ(mark(c.text, segs), c.marked) << c.name;
    if (!std::string_view(c.colors).empty()) {
      std::string letters;
      // One letter for each segment, not for each highlight: a highlight over two lines of text
      // gives two letters.
      for (const auto& s : segs) letters += letter(s.color);
      EXPECT_EQ(letters, c.colors) << c.name;
    }
  }
}

TEST(Segments, EdgesOfInput) {
  const Highlight key{0, 3, Color{Color::Key}};
  // With no text there is nothing to clip the range to, so the result is empty although the
  // highlight is not.
  EXPECT_TRUE(segments("", std::vector<Highlight>{key}).empty());
  EXPECT_TRUE(segments("abc", {}).empty());
  // Past the end: cut at the end.
  EXPECT_EQ(segments("abc", std::vector<Highlight>{{1, 99, Color{Color::Exam}}}),
            (std::vector<Highlight>{{1, 3, Color{Color::Exam}}}));
  // Inside a character: widened to the whole character.
  const std::string e = "x\xc3\xa9y";  // xéy
  // The letter takes bytes 1 and 2. The start at 2 falls inside it and moves back to 1; the end at
  // 3 is already a boundary and stays.
  EXPECT_EQ(segments(e, std::vector<Highlight>{{2, 3, Color{Color::Key}}}),
            (std::vector<Highlight>{{1, 3, Color{Color::Key}}}));
}

TEST(Segments, LongLineWithManyUnclosedOpenings) {
  // Every opening searches for a closing that never comes; the search is
  // remembered, so this stays linear.
  std::string text;
  // Each round adds 12 bytes, 240,000 in all. The double dollars pair up with one another, and as
  // their number is even the last pair closes before the final word.
  for (int i = 0; i < 20000; ++i) text += "[a ![ \\( $$ ";
  text += "end";
  // The range is the last three bytes. It must come back unwidened, which shows that no opening
  // before it was taken for a span reaching to the end.
  auto segs = segments(text, std::vector<Highlight>{{text.size() - 3, text.size(), Color{Color::Key}}});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(text.substr(segs[0].start, segs[0].end - segs[0].start), "end");
  // Unclosed unit and chemistry groups each look to the end of the text;
  // a closed one after them is still found.
  std::string chem;
  // Each round opens two groups that stay open, 40,000 in all. The scanner looks for the closing
  // brace of the first few one by one; once those scans add up to more than four times the text's
  // length, it matches the braces of the whole text in one pass.
  for (int i = 0; i < 20000; ++i) chem += "\\ce{a \\SI[x]{b ";
  chem += "\\ce{H2O} end";
  // The only closing brace belongs to the last command, so a highlight on two of its letters must
  // grow to that command and no further.
  const auto h2 = chem.rfind("H2");
  segs = segments(chem, std::vector<Highlight>{{h2, h2 + 2, Color{Color::Key}}});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(chem.substr(segs[0].start, segs[0].end - segs[0].start), "\\ce{H2O}");
  // Every byte of a long run of backticks opens a shorter run.
  const std::string ticks = "x " + std::string(200000, '`') + " end";
  segs = segments(ticks, std::vector<Highlight>{{ticks.size() - 3, ticks.size(), Color{Color::Key}}});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].start, ticks.size() - 3);
}

TEST(IsRule, Cases) {
  // White space, tabs included, is left out before counting, so three spaced characters are
  // enough. Two are too few, mixed characters or a letter rule the line out, and an equals sign is
  // not a rule character.
  const std::pair<const char*, bool> cases[] = {
      {"---", true}, {"* * *", true}, {" _ _ _ ", true}, {"--", false}, {"-*-", false},
      {"--- x", false}, {"", false}, {"\t-\t-\t-", true}, {"===", false},
  };
  for (const auto& [line, rule] : cases) EXPECT_EQ(is_rule(line), rule) << line;
}

}  // namespace
}  // namespace veltrani::documents::annotate
