// The grep tool's scan, which jumps from one candidate line to the next and
// counts lines only as it passes them, against the plain search of every
// line in turn.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "core/utf8.h"
#include "tools/fs/grep.h"
#include "tools/fs/line_cursor.h"
#include "tools/fs/simd.h"
#include "tools/fs/testing/test_tree.h"

namespace veltrani::tools {
namespace {

std::string random_text(std::mt19937& rng, std::size_t lines) {
  static const std::string alphabet = "ab \tne0";
  std::string text;
  for (std::size_t l = 0; l < lines; ++l) {
    if (l > 0) text += '\n';
    const std::size_t length = rng() % 8 == 0 ? 0 : rng() % (rng() % 10 == 0 ? 300 : 40);
    for (std::size_t k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    if (rng() % 6 == 0) text.insert(rng() % (text.size() + 1), rng() % 2 ? "needle 7" : "NEEDLE");
  }
  if (rng() % 2) text += '\n';
  return text;
}

// Each test runs with the widest vectors this processor has, then with SSE2.
class Widths : public ::testing::TestWithParam<bool> {
 protected:
  Widths() { limit_to_sse2_for_testing(GetParam()); }
  ~Widths() override { limit_to_sse2_for_testing(false); }
};
using LineCursorTest = Widths;
using GrepScanTest = Widths;
INSTANTIATE_TEST_SUITE_P(Widths, LineCursorTest, ::testing::Values(false, true));
INSTANTIATE_TEST_SUITE_P(Widths, GrepScanTest, ::testing::Values(false, true));

TEST_P(LineCursorTest, CountsAndFindsLinesAsThePlainSplitDoes) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_text(rng, rng() % 400);
    std::vector<std::size_t> begins{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') begins.push_back(i + 1);
    }
    for (std::size_t from = 0; from < std::min<std::size_t>(text.size(), 40); ++from) {
      const auto feeds = std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n');
      ASSERT_EQ(count_line_feeds(std::string_view(text).substr(from)), static_cast<std::size_t>(feeds));
    }
    LineCursor cursor(text);
    for (std::size_t at = 0; at <= text.size(); at += 1 + rng() % 300) {
      cursor.seek(at);
      const auto after = std::upper_bound(begins.begin(), begins.end(), at);
      const auto line = static_cast<std::size_t>(after - begins.begin() - 1);
      ASSERT_EQ(cursor.index(), line) << "at " << at;
      ASSERT_EQ(cursor.begin(), begins[line]);
      ASSERT_EQ(cursor.end(), line + 1 < begins.size() ? begins[line + 1] - 1 : text.size());
    }
    while (cursor.next()) {
    }
    ASSERT_EQ(cursor.index(), begins.size() - 1);
  }
}

// Every line tested alone, with the context windows of the tool's output,
// after decoding as the tool does.
std::string plain_search(const std::string& bytes, const GrepParams& p) {
  std::string text = core::utf8::lossy(bytes);
  for (std::size_t at = 0; (at = text.find('\r', at)) != std::string::npos;) {
    text.replace(at, at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1, "\n");
  }
  RE2::Options options;
  options.set_case_sensitive(!p.ignore_case);
  const RE2 re(p.literal ? RE2::QuoteMeta(p.pattern) : p.pattern, options);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (std::size_t feed; (feed = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(feed + 1)) {
    lines.push_back(rest.substr(0, feed));
  }
  lines.push_back(rest);
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!RE2::PartialMatch(lines[i], re)) continue;
    const std::size_t last = std::min(lines.size() - 1, i + p.context);
    for (std::size_t k = std::max(i >= p.context ? i - p.context : 0, written); k <= last; ++k) {
      const char sep = k == i ? ':' : '-';
      out += fmt::format("{}f.txt{}{}{} {}", out.empty() ? "" : "\n", sep, k + 1, sep, lines[k]);
      written = k + 1;
    }
  }
  return out.empty() ? "no matches found" : out;
}

TEST_P(GrepScanTest, FindsWhatThePlainSearchOfEveryLineFinds) {
  struct Pattern {
    const char* pattern;
    bool literal;
    bool ignore_case;
  };
  const Pattern patterns[] = {
      {"needle 7", true, false},   // a literal text
      {"needle", true, true},      // a literal text, ignoring case
      {"e{1,2}dle [0-9]", false, false},  // a regex holding a required text
      {"b a", false, false},       // a required text that is common
      {"^ne|b$", false, false},    // no required text: the whole-file search
      {"^$", false, false},        // empty lines, the last one included
      {"(?-m)a$", false, false},   // no whole-file search: every line
      {"NEEDLE", false, true},
  };
  std::mt19937 rng(11);
  testing::TempTree tree;
  auto fs = FsConfig::create(tree.root());
  for (int round = 0; round < 60; ++round) {
    std::string text = random_text(rng, rng() % 500);
    // Now and then bytes that need decoding: line ends of other systems and
    // bytes that are not UTF-8.
    if (round % 4 == 0) {
      for (std::size_t k = 0; k < 3 && !text.empty(); ++k) {
        text.insert(rng() % text.size(), std::vector<const char*>{"\r\n", "\r", "\xff", "\xc3", "é"}[rng() % 5]);
      }
    }
    tree.file("f.txt", text);
    for (const auto& pat : patterns) {
      GrepParams p;
      p.pattern = pat.pattern;
      p.literal = pat.literal;
      p.ignore_case = pat.ignore_case;
      p.context = rng() % 3;
      p.limit = 1'000'000;
      p.path = "f.txt";
      const auto out = grep(*fs, p, {});
      const auto* got = std::get_if<ToolContent::Text>(&out.content.value);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->text, plain_search(text, p)) << "pattern " << p.pattern << ", context " << p.context
                                                   << ", round " << round;
    }
  }
}

// Files are read a piece at a time: a text cut by the end of a piece, at
// any byte, is found all the same, and so is one far into the file.
TEST_P(GrepScanTest, FindsTextsAcrossTheFilesPieces) {
  testing::TempTree tree;
  auto fs = FsConfig::create(tree.root());
  std::string hay;
  while (hay.size() < 300 * 1024) hay += "hay and more hay\n";
  for (std::size_t cut = 0; cut <= 8; ++cut) {
    std::string text = hay;
    for (std::size_t piece = 1; piece <= 4; ++piece) text.replace(piece * 64 * 1024 - cut, 8, "needle!!");
    tree.file("f.txt", text);
    for (const char* pattern : {"needle!!", "ne+dle!"}) {
      GrepParams p;
      p.pattern = pattern;
      p.literal = pattern[2] == 'e';
      p.path = "f.txt";
      const auto out = grep(*fs, p, {});
      const auto* got = std::get_if<ToolContent::Text>(&out.content.value);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->text, plain_search(text, p)) << pattern << ", cut " << cut;
      EXPECT_EQ(out.details, (Json{{"matches", 4}})) << pattern << ", cut " << cut;
    }
  }
}

}  // namespace
}  // namespace veltrani::tools
