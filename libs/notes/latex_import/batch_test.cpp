// The batch, comments, the document split, paths and includes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "notes/latex_import/latex_import.h"

namespace veltrani::notes::latex_import {
namespace {

// Runs the whole batch through prepare() and returns a copy of the first member with this name, so
// includes between members take part. "<missing>" keeps an absent member apart from one that
// converted to an empty string.
std::string only(const Batch& batch, const std::string& name) {
  for (const auto& [n, text] : prepare(batch)) {
    if (n == name) return text;
  }
  return "<missing>";
}

TEST(LatexBatch, NonTexMembersAndOrderAreKept) {
  EXPECT_TRUE(prepare({}).empty());
  // The member called "tex" holds LaTeX but has no extension, so it must come back unconverted
  // like the other two.
  const Batch plain = {{"notes.md", "# a\n"}, {"data.csv", "1,2\n"}, {"tex", "\\section{x}"}};
  EXPECT_EQ(prepare(plain), plain);

  // Two members share the name "b.md". Both must survive in their own positions, so the batch
  // can't be keyed by name on the way through.
  const Batch mixed = {{"b.md", "keep"}, {"A.TEX", "Hello"}, {"b.md", "again"}};
  const Batch out = prepare(mixed);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], mixed[0]);
  EXPECT_EQ(out[1], (Member{"A.TEX", "Hello\n"}));
  EXPECT_EQ(out[2], mixed[2]);
}

TEST(LatexBatch, IsTex) {
  // Case is ignored and only the last extension counts, so "a.tex.bak" fails. A bare ".tex"
  // passes, while "tex" without a dot does not.
  for (auto [name, tex] : std::initializer_list<std::pair<const char*, bool>>{
           {"a.tex", true}, {"A.TeX", true}, {"dir/x.TEX", true}, {"tex", false}, {"a.tex.bak", false},
           {"a.texx", false}, {".tex", true}, {"a.", false}}) {
    EXPECT_EQ(is_tex(name), tex) << name;
  }
}

TEST(LatexBatch, NormalizePath) {
  // Backslashes become slashes, and "." and empty segments fall away. A ".." segment is refused
  // rather than resolved, even where "a/../b.tex" would stay inside the batch. A path with nothing
  // left, such as "./.", gives nullopt. The NUL case needs its explicit length, since the literal
  // would otherwise end at the NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  ./ch//intro.tex ", "ch/intro.tex"},
      {"ch\\intro.tex", "ch/intro.tex"},
      {"/etc/passwd", std::nullopt},
      {"\\abs.tex", std::nullopt},
      {"C:/x.tex", std::nullopt},
      {"a/../b.tex", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"   ", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
}

TEST(LatexBatch, StripComments) {
  // An odd run of backslashes escapes the percent sign, while an even run is a line break and
  // leaves it starting a comment. A comment also takes its newline and the next line's
  // indentation, which is how "word % note" joins "second" with a single space. Verbatim text and
  // a closed \verb keep their percent signs; an unclosed \verb protects nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"50\\% done", "50\\% done"},
      {"word % note\n   second", "word second"},
      {"a\\\\% gone\nb", "a\\\\b"},
      {"x\n\\begin{comment} \\end{comment}\ny", "x\ny"},
      {"x\n  \\begin{comment}\nhidden % here\n\\end{comment}\ny", "x\ny"},
      {"\\begin{verbatim}\n  100% kept\n\\end{verbatim}\nz % cut", "\\begin{verbatim}\n  100% kept\n\\end{verbatim}\nz "},
      {"\\verb|50%| and % gone", "\\verb|50%| and "},
      {"\\verb|50% open", "\\verb|50"},
      {"last line\n", "last line\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_comments(in), want) << in;
}

TEST(LatexBatch, SplitDocument) {
  const Document whole = split_document("\\title{T}\\begin{document}body\\end{document}after");
  ASSERT_TRUE(whole.preamble);
  EXPECT_EQ(*whole.preamble, "\\title{T}");
  EXPECT_EQ(whole.body, "body");
  // With no \end{document}, the body runs to the end of the input.
  const Document open = split_document("pre\\begin{document}rest");
  EXPECT_EQ(open.body, "rest");
  // No environment means no preamble at all, not an empty one, and the whole input becomes the
  // body.
  const Document none = split_document("\\title{T}\nText");
  EXPECT_FALSE(none.preamble);
  EXPECT_EQ(none.body, "\\title{T}\nText");
  // Without a document environment the title is not taken.
  EXPECT_EQ(only({{"a.tex", "\\title{T}\nText"}}, "a.tex"), "Text\n");
}

TEST(LatexBatch, ResolveInclude) {
  const Batch batch = {{"chapters/intro.tex", "I"}, {"x/dup.tex", "1"}, {"y/dup.tex", "2"}, {"/abs/top.tex", "T"}};
  auto exact = resolve_include("chapters/intro.tex", batch);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, "chapters/intro.tex");
  EXPECT_EQ(exact->text, "I");
  // A bare file name may match the last segment of a longer member name, provided exactly one
  // member fits. The two "dup.tex" members therefore resolve to nothing.
  auto by_segment = resolve_include("intro.tex", batch);
  ASSERT_TRUE(by_segment);
  EXPECT_EQ(by_segment->name, "chapters/intro.tex");
  EXPECT_FALSE(resolve_include("dup.tex", batch));   // ambiguous
  EXPECT_FALSE(resolve_include("top.tex", batch));   // its name does not normalise
  EXPECT_FALSE(resolve_include("none.tex", batch));
}

TEST(LatexIncludes, Forms) {
  struct Case {
    const char* main;
    const char* want;
  };
  const Batch rest = {{"ch1.tex", "One"}, {"data.csv", "1;2"}, {"data.csv.tex", "wrong"},
                      {"chapters/intro.tex", "Intro"}, {"doc.tex", "\\title{X}\\begin{document}Inner\\end{document}"}};
  // "data.csv" must win over "data.csv.tex", so the name as written takes precedence over the one
  // with ".tex" added. "../ch1" and "/ch1" fail although ch1.tex exists, because the path itself
  // is refused. In the double backslash case the first two characters are a line break, leaving
  // "input" and the group as plain text. An unclosed brace loses the rest of the line.
  const std::vector<Case> cases = {
      {"A \\include{ch1} B", "A One B\n"},
      {"A \\input ch1 B", "A One B\n"},
      {"A \\input{ch1.tex} B", "A One B\n"},
      {"A \\input{data.csv} B", "A 1;2 B\n"},
      {"A \\input{intro} B", "A Intro B\n"},
      {"A \\input{doc} B", "A Inner B\n"},
      {"A \\input{../ch1} B", "A B\n"},
      {"A \\input{/ch1} B", "A B\n"},
      {"A \\input{\\x} B", "A B\n"},
      {"A \\input{missing} B", "A B\n"},
      {"A \\\\input{ch1} B", "A inputch1 B\n"},
      {"A \\includeonly{ch1} B", "A B\n"},
      {"A \\input{ch1 B", "A\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so the inserted main.tex doesn't pile up from one case
    // to the next.
    Batch batch = rest;
    batch.insert(batch.begin(), {"main.tex", c.main});
    EXPECT_EQ(only(batch, "main.tex"), c.want) << c.main;
  }
}

TEST(LatexIncludes, CyclesAndDepth) {
  EXPECT_EQ(only({{"main.tex", "before \\input{main} after"}}, "main.tex"), "before after\n");
  // The cycle is found through the normalised name: "./main.tex" and the included "main" are the
  // same file.
  EXPECT_EQ(only({{"./main.tex", "m \\input{b}"}, {"b.tex", "b \\input{main}"}}, "./main.tex"), "m b\n");

  Batch chain;
  // Ten files, each including the next, with f9 ending the chain. Starting from f0, eight nested
  // includes are followed, f1 to f8, and the ninth is dropped.
  for (int i = 0; i < 10; ++i) {
    std::string text = "f" + std::to_string(i);
    if (i < 9) text += " \\input{f" + std::to_string(i + 1) + "}";
    chain.push_back({"f" + std::to_string(i) + ".tex", text});
  }
  EXPECT_EQ(only(chain, "f0.tex"), "f0 f1 f2 f3 f4 f5 f6 f7 f8\n");
  // A file that is included elsewhere is still a note of its own.
  EXPECT_EQ(only(chain, "f8.tex"), "f8 f9\n");

  std::vector<std::string> stack = {"f0.tex"};
  // Each expansion is set between two newlines, so eight nested ones leave eight newlines at the
  // end. The stack holds the files being expanded and must be back to its starting content
  // afterwards, or later siblings would look like cycles.
  EXPECT_EQ(expand_includes("x \\input{f1}", chain, stack), "x \nf1 \nf2 \nf3 \nf4 \nf5 \nf6 \nf7 \nf8 \n\n\n\n\n\n\n\n");
  EXPECT_EQ(stack, std::vector<std::string>{"f0.tex"});
}

TEST(LatexIncludes, CrLineEndsAndOtherMembers) {
  // CRLF and a lone CR both count as line ends. The second text has an explicit length to carry
  // its NUL, and its invalid byte must pass through unchanged.
  const Batch batch = {{"a.tex", "one\r\ntwo\rthree\r\n\r\nfour"}, {"b.tex", std::string("x\0y\xff", 4)}};
  const Batch out = prepare(batch);
  EXPECT_EQ(out[0].second, "one two three\n\nfour\n");
  EXPECT_EQ(out[1].second, std::string("x\0y\xff\n", 5));
}

// Hostile or broken files still give Markdown, and the rest of the batch is
// converted as if they were not there.
TEST(LatexBatch, BadInputGivesText) {
  std::string chain_root;
  Batch batch = {
      {"braces.tex", "a { b } } { c"},
      {"slash.tex", "end \\"},
      {"open.tex", "\\begin{itemize}\\item x"},
      {"close.tex", "x \\end{itemize} y \\end{document}"},
      {"nested.tex", std::string(100000, '{') + "deep" + std::string(100000, '}')},
      {"unclosed.tex", std::string(100000, '{') + "deep"},
      {"line.tex", std::string(1 << 20, 'a') + " \\emph{" + std::string(1000, 'b')},
      {"bytes.tex", std::string("nul\0here \xff\xfe bad \xc3", 17)},
      {"cr.tex", "one\rtwo\r\rthree"},
      {"verb.tex", "x \\verb|never closed % an unclosed verb does not hide the comment"},
      {"comment.tex", "kept\n\\begin{comment}\nhidden\nforever"},
      {"good.tex", "\\section{Fine}"},
  };
  // The last link includes c30.tex, which is not in the batch, so the chain ends in an unresolved
  // include.
  for (int i = 0; i < 30; ++i) {
    batch.push_back({"c" + std::to_string(i) + ".tex", "c" + std::to_string(i) + " \\input{c" + std::to_string(i + 1) + "}"});
  }
  const Batch out = prepare(batch);
  ASSERT_EQ(out.size(), batch.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].first, batch[i].first);
    EXPECT_TRUE(out[i].second.ends_with('\n')) << out[i].first;
  }
  EXPECT_EQ(out[0].second, "a b c\n");
  EXPECT_EQ(out[1].second, "end\n");
  EXPECT_EQ(out[2].second, "- x\n");
  EXPECT_EQ(out[3].second, "x y\n");
  // Only the presence of the text is checked here, because the brace depth is the point: 100000
  // nested groups must neither exhaust the stack nor lose the content.
  EXPECT_NE(out[4].second.find("deep"), std::string::npos);
  EXPECT_EQ(out[8].second, "one two\n\nthree\n");
  EXPECT_EQ(out[9].second, "x `never closed `\n");
  EXPECT_EQ(out[10].second, "kept\n");
  EXPECT_EQ(out[11].second, "# Fine\n");
  // Twelve members come before the chain, so index 12 is c0.tex. Its output stops at c8 through
  // the same limit of eight nested includes.
  EXPECT_EQ(out[12].second, "c0 c1 c2 c3 c4 c5 c6 c7 c8\n");
}

// A file including another twenty times, eight levels deep, would expand to
// 20^8 copies; the cap keeps one member's expansion bounded.
TEST(LatexIncludes, BreadthBombIsCapped) {
  Batch batch;
  for (int level = 0; level <= 8; ++level) {
    std::string text = "level" + std::to_string(level) + " words of text. ";
    if (level < 8) {
      for (int k = 0; k < 20; ++k) text += "\\input{l" + std::to_string(level + 1) + "}\n";
    }
    batch.push_back({"l" + std::to_string(level) + ".tex", text});
  }
  const std::string out = tex_to_markdown("l0.tex", batch[0].second, batch);
  EXPECT_LT(out.size(), kExpansionCap);
  // The lower bound shows that expansion went on until the cap was near instead of giving up
  // early, and the search for "level8" that the deepest file was reached.
  EXPECT_GT(out.size(), kExpansionCap / 2);
  EXPECT_NE(out.find("level8"), std::string::npos);
}

// The same chain, every level also a member of its own: each of the upper
// levels alone expands to the cap, so a budget per member would let a few
// kilobytes of upload hold many caps' worth of text at once.
TEST(LatexIncludes, OneBudgetServesTheWholeBatch) {
  const std::filesystem::path folder = std::filesystem::path(VELTRANI_TESTDATA_DIR) / "many_members";
  Batch batch;
  std::size_t input = 0;
  for (int level = 0; level <= 8; ++level) {
    const std::string name = "l" + std::to_string(level) + ".tex";
    std::ifstream in(folder / name, std::ios::binary);
    batch.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
    input += batch.back().second.size();
  }
  // A stream that fails to open reads as an empty string, so missing test data stops the test here
  // instead of passing the size checks below.
  ASSERT_GT(input, 1000u);
  std::size_t output = 0;
  const Batch out = prepare(std::move(batch));
  ASSERT_EQ(out.size(), 9u);
  for (std::size_t level = 0; level < out.size(); ++level) {
    output += out[level].second.size();
    // Past the budget a member keeps its own text; only its includes go.
    EXPECT_TRUE(out[level].second.starts_with("level" + std::to_string(level) + " words")) << level;
  }
  // Included text for all nine members together has to fit in one cap; the members' own text comes
  // on top, hence the added input size.
  EXPECT_LT(output, kExpansionCap + input);
  EXPECT_NE(out[0].second.find("level8"), std::string::npos);
}

}  // namespace
}  // namespace veltrani::notes::latex_import
