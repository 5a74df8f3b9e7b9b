/*
 * Runs the folder walk on temporary trees made on disk, and checks the brace expander, the glob
 * matcher and the capped line buffer on fixed strings. The walk tests share one helper that turns
 * the visitor's calls into a list of relative paths, so order, skipping and early ends become list
 * comparisons. The glob tests are tables that print the glob when a row fails. Size limits are
 * probed with inputs that just fit as well as with ones that do not.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "tools/fs/capped_lines.h"
#include "tools/fs/glob.h"
#include "tools/fs/testing/test_tree.h"
#include "tools/fs/walk.h"

namespace veltrani::tools {
namespace {

using testing::TempTree;
using namespace std::chrono_literals;

// A negative budget puts the deadline in the past, and a small stop_after makes the visitor end
// the walk; the defaults let a small tree finish.
std::vector<std::string> walk(const std::filesystem::path& dir, WalkOutcome* outcome = nullptr,
                              rt::CancellationToken cancel = {}, rt::Duration budget = 10s,
                              std::size_t stop_after = 1000) {
  core::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> seen;
  auto o = walk_files(fd, cancel, rt::Clock::now() + budget, [&](const WalkedFile& f) {
    // Recorded before the count is tested, so a walk told to stop after two files has seen exactly
    // two.
    seen.emplace_back(f.relative);
    return seen.size() < stop_after;
  });
  if (outcome) *outcome = o;
  return seen;
}

TEST(Walk, FilesBeforeFoldersInCaseFoldedOrder) {
  TempTree t;
  // Byte order would put "B.txt" and "C.txt" before "a.txt". "Ab" precedes "b" because "ab" sorts
  // before "b".
  for (auto rel : {"a.txt", "b/c.txt", "d.txt", "B.txt", "C.txt", "b/z/y.txt", "b/a.txt", "Ab/x"}) t.file(rel, "x");
  WalkOutcome o;
  EXPECT_EQ(walk(t.root(), &o),
            (std::vector<std::string>{"a.txt", "B.txt", "C.txt", "d.txt", "Ab/x", "b/a.txt", "b/c.txt", "b/z/y.txt"}));
  EXPECT_EQ(o, WalkOutcome::Finished);
}

TEST(Walk, SkipsNoiseFoldersAndLinks) {
  TempTree t;
  TempTree outside;
  outside.file("secret.txt", "s");
  // "library/d" and "sub/.gitignore" must survive: skipped folder names match in their exact case
  // and as whole names, and a leading dot alone hides nothing.
  for (auto rel : {"node_modules/x.js", ".git/HEAD", "Library/a", ".Trash/b", ".hidden/c", "library/d",
                   "sub/node_modules/e", "sub/.gitignore"}) {
    t.file(rel, "x");
  }
  t.link("linkdir", outside.root());
  t.link("link.txt", outside / "secret.txt");
  t.link("dangling", t / "nothing");
  EXPECT_EQ(walk(t.root()), (std::vector<std::string>{".hidden/c", "library/d", "sub/.gitignore"}));
}

TEST(Walk, EndsOnCancellationDeadlineOrVisitor) {
  TempTree t;
  for (auto rel : {"a", "b", "c/d"}) t.file(rel, "x");
  WalkOutcome o;
  rt::CancellationToken cancelled;
  // The helper takes the token by value, so this also relies on a copy sharing the cancelled
  // state.
  cancelled.cancel();
  EXPECT_TRUE(walk(t.root(), &o, cancelled).empty());
  EXPECT_EQ(o, WalkOutcome::Cancelled);
  EXPECT_TRUE(walk(t.root(), &o, {}, -1s).empty());
  EXPECT_EQ(o, WalkOutcome::TimedOut);
  EXPECT_EQ(walk(t.root(), &o, {}, 10s, 2).size(), 2u);
  EXPECT_EQ(o, WalkOutcome::Stopped);
}

TEST(Braces, ExpansionTable) {
  struct Case {
    const char* glob;
    std::vector<std::string> want;
  };
  // A nested group stays literal as a whole, yet a flat group after it still expands. An unclosed
  // brace is plain text, and an empty alternative yields the bare stem.
  const Case cases[] = {
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,b}{c,d}", {"ac", "ad", "bc", "bd"}},
      {"x{a,}", {"xa", "x"}},
      {"{a,{b,c}}", {"{a,{b,c}}"}},
      {"{a,{b,c}}{x,y}", {"{a,{b,c}}x", "{a,{b,c}}y"}},
      {"x{y", {"x{y"}},
      {"x{", {"x{"}},
      {"*.{md,txt}", {"*.md", "*.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_braces(c.glob).value(), c.want) << c.glob;

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "{a,b}";
  // Ten pairs give 2^10 = 1024 patterns, exactly the number allowed. Thirty would give over a
  // billion, so the refusal has to come without building them.
  EXPECT_EQ(expand_braces(ten).value().size(), 1024u);
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "{a,b}";
  auto refused = expand_braces(thirty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("glob too complex: {a,b}{a,b}")) << refused.error();

  // A thousand alternatives are fine while short; long ones would each be
  // compiled and tried on their own, so their total is capped as well.
  EXPECT_EQ(expand_braces(ten + std::string(50, 'x')).value().size(), 1024u);  // 61,440 bytes
  // 1024 patterns of 10 + 100 bytes make 112,640 bytes, so the byte cap refuses what the count
  // would allow.
  const std::string long_tails = ten + std::string(100, 'x');
  const struct {
    std::string glob;
    std::string_view reason;
  } refusals[] = {
      {long_tails, "more than 65536 bytes of patterns; use fewer brace groups or a shorter glob"},
      {"{x,{y}}" + long_tails, "more than 65536 bytes of patterns; use fewer brace groups or a shorter glob"},
      {"{x,{y}}" + thirty, "more than 1024 alternatives; use fewer brace groups"},
  };
  for (const auto& r : refusals) {
    auto refused_too = expand_braces(r.glob);
    ASSERT_FALSE(refused_too.has_value()) << r.glob;
    EXPECT_TRUE(refused_too.error().ends_with(r.reason)) << refused_too.error();
  }
}

TEST(Glob, MatchTable) {
  struct Case {
    const char* glob;
    const char* path;
    bool want;
  };
  // A glob may match at any depth unless a leading slash ties it to the start folder, and "*"
  // stays within one path segment. Square brackets, "+" and parentheses are literal, and case
  // counts.
  const Case cases[] = {
      {"*.pdf", "a.pdf", true},          {"*.pdf", "x/y/a.pdf", true},
      {"*.pdf", "a.pdf.txt", false},     {"notes/*.md", "notes/a.md", true},
      {"notes/*.md", "x/notes/a.md", true}, {"notes/*.md", "notes/sub/a.md", false},
      {"/notes/*.md", "notes/a.md", true}, {"/notes/*.md", "x/notes/a.md", false},
      {"**/*.md", "a.md", true},         {"**/*.md", "x/y/a.md", true},
      {"**", "x/y/z", true},             {"", "a", false},
      {"?.txt", "a.txt", true},          {"?.txt", "ab.txt", false},
      {"[ab].txt", "[ab].txt", true},    {"[ab].txt", "a.txt", false},
      {"a+b(1).txt", "a+b(1).txt", true}, {"*.{md,txt}", "d/x.txt", true},
      {"x{y", "x{y", true},              {"NOTES.md", "notes.md", false},
      {"é*.txt", "été.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatcher::create(c.glob).value().matches(c.path), c.want) << c.glob << " vs " << c.path;
  }
}

TEST(CappedLines, CapCountsSeparatorsAndKeepsLeadingBlankLines) {
  CappedLines lines;
  EXPECT_TRUE(lines.push(""));
  EXPECT_TRUE(lines.push(""));
  EXPECT_TRUE(lines.push("x"));
  // The second push adds a separator although the text is still empty, so emptiness alone cannot
  // tell whether a line came before.
  EXPECT_EQ(lines.text, "\n\nx");

  CappedLines fill;
  ASSERT_TRUE(fill.push(std::string(51190, 'a')));
  EXPECT_FALSE(fill.push(std::string(10, 'b')));  // 51190 + 1 + 10 > 51200
  EXPECT_TRUE(fill.capped);
  // A refused push leaves the text as it was, so a shorter line can still fit: 51190 + 1 + 9 =
  // 51200.
  EXPECT_TRUE(fill.push(std::string(9, 'c')));  // exactly 51200
  EXPECT_EQ(fill.text.size(), 51200u);
}

}  // namespace
}  // namespace veltrani::tools
