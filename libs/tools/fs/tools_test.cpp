// Golden outputs of the four file tools over small scratch trees.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "tools/framework/registry.h"
#include "tools/fs/find.h"
#include "tools/fs/grep.h"
#include "tools/fs/ls.h"
#include "tools/fs/read.h"
#include "tools/fs/testing/test_tree.h"

namespace veltrani::tools {
namespace {

using testing::TempTree;
using namespace std::chrono_literals;

// Both kinds of text content give their text. Anything else gives a marker instead of throwing, so
// a wrong kind shows up as a readable mismatch in the failing comparison.
std::string text_of(const ToolOutcome& o) {
  if (auto* t = std::get_if<ToolContent::Text>(&o.content.value)) return t->text;
  if (auto* t = std::get_if<ToolContent::TextWithImages>(&o.content.value)) return t->text;
  return "<json>";
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The same lines without the last newline, which is how read shows a window. The range must hold
// at least one line, as pop_back on an empty string is undefined.
std::string joined(int from, int to) {
  std::string out = numbered(from, to);
  out.pop_back();
  return out;
}

// Each test gets its own tree, with the folder "s" inside it as the root the tools may read;
// whatever a test puts beside "s" lies outside that root. The read, ls and find helpers first
// resolve the path and turn a refusal into an error outcome, so a test sees one result type
// whichever step failed.
class FileToolsTest : public ::testing::Test {
 protected:
  // Members are initialised before this body, so fs is created while "s" does not exist yet. The
  // folder only has to be there by the time a path is resolved.
  FileToolsTest() { tree.dir("s"); }

  ToolOutcome read(std::string_view path, std::optional<std::uint64_t> offset = {},
                   std::optional<std::uint64_t> limit = {}, ImageHandling images = ImageHandling::Attach,
                   bool pdf_reader = true) {
    auto resolved = fs->resolve(path);
    if (!resolved) return ToolOutcome::error(resolved.error());
    return read_file(*resolved, ReadRequest{std::string(path), offset, limit, images, pdf_reader});
  }
  ToolOutcome ls(std::optional<std::string_view> path, std::size_t limit = kLsDefaultLimit) {
    auto resolved = fs->resolve(path);
    if (!resolved) return ToolOutcome::error(resolved.error());
    // An absent path is shown as ".", the name the root has in the outcome's details.
    return list_dir(*resolved, std::string(path.value_or(".")), limit);
  }
  ToolOutcome find(std::string pattern, std::optional<std::string_view> path = {}, std::size_t limit = 1000,
                   rt::CancellationToken cancel = {}) {
    auto resolved = fs->resolve(path);
    if (!resolved) return ToolOutcome::error(resolved.error());
    return find_files(*resolved, FindRequest{std::string(path.value_or(".")), std::move(pattern), limit}, cancel);
  }
  // Unlike the helpers above, this passes the whole config, as grep resolves the path in its
  // parameters itself. The underscore keeps the member from hiding the free function it calls.
  ToolOutcome grep_(GrepParams p, rt::CancellationToken cancel = {}) { return grep(*fs, p, cancel); }

  // Must stay declared before fs, whose initialiser uses it.
  TempTree tree;
  std::shared_ptr<const FsConfig> fs = FsConfig::create(tree / "s");
};

// ---- read -------------------------------------------------------------------

TEST_F(FileToolsTest, ReadWindowsAndNotes) {
  tree.file("s/a/long.txt", numbered(1, 2500));
  // Windows line endings and no newline at the end: the lines must come out without "\r", and
  // "three" must still count as the third line.
  tree.file("s/a/three.txt", "one\r\ntwo\r\nthree");
  tree.file("s/a/empty.txt", "");
  tree.file("s/a/newline.txt", "\n");
  tree.file("s/a/blank-start.txt", "\n\nthird\n");
  struct Case {
    const char* path;
    std::optional<std::uint64_t> offset, limit;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {"a/long.txt", {}, {}, joined(1, 2000) + "\n[Showing lines 1–2000 of 2500. Stopped at the 2000-line limit. Continue with offset 2001.]", false},
      {"a/long.txt", 2001, {}, joined(2001, 2500), false},
      {"a/long.txt", {}, 100, joined(1, 100) + "\n[Showing lines 1–100 of 2500; 2400 lines remain. Continue with offset 101.]", false},
      {"a/long.txt", 2450, 2000, joined(2450, 2500), false},
      {"a/three.txt", {}, {}, "one\ntwo\nthree", false},
      {"a/three.txt", 3, {}, "three", false},
      {"a/three.txt", 4, {}, "offset 4 is beyond the end of a/three.txt (3 lines total)", true},
      {"a/empty.txt", {}, {}, "[file is empty]", false},
      {"a/newline.txt", {}, {}, "", false},
      {"a/blank-start.txt", {}, 2, "\n\n[Showing lines 1–2 of 3; 1 lines remain. Continue with offset 3.]", false},
  };
  for (const auto& c : cases) {
    auto o = read(c.path, c.offset, c.limit);
    EXPECT_EQ(text_of(o), c.want) << c.path;
    EXPECT_EQ(o.is_error, c.error) << c.path;
  }
  EXPECT_EQ(read("a/long.txt", {}, 100).details,
            (Json{{"path", "a/long.txt"}, {"firstLine", 1}, {"lastLine", 100}, {"totalLines", 2500}}));
  // A lone newline is one empty line, not an empty file. The text is "" here, so the line count in
  // the details is what tells the two apart.
  EXPECT_EQ(read("a/newline.txt").details,
            (Json{{"path", "a/newline.txt"}, {"firstLine", 1}, {"lastLine", 1}, {"totalLines", 1}}));
}

TEST_F(FileToolsTest, ReadStopsAtTheByteCapWithoutCuttingLines) {
  // The first line alone is over the cap of 51,200 bytes, so none of it is shown. The note still
  // counts it as passed and continues at 2, or a caller following the note would meet the same
  // line forever.
  tree.file("s/wide.txt", std::string(60000, 'x') + "\nnext\n");
  EXPECT_EQ(text_of(read("wide.txt")),
            "\n[Showing lines 1–1 of 2. Stopped at the 50 KB output limit. Continue with offset 2.]");
  std::string many;
  for (int i = 0; i < 1000; ++i) many += std::string(99, 'y') + "\n";  // 100 bytes a line
  tree.file("s/many.txt", many);
  auto text = text_of(read("many.txt"));
  // 512 lines of 99 bytes with 511 newlines between them make 51,199 bytes. A 513th would bring
  // that to 51,299, past the cap, so it is left out whole.
  EXPECT_TRUE(text.ends_with("\n[Showing lines 1–512 of 1000. Stopped at the 50 KB output limit. Continue with offset 513.]"))
      << text.substr(text.size() - 120);
}

TEST_F(FileToolsTest, ReadKindsBySniffingNotByName) {
  // The 8 signature bytes and the 4 of "rest" give the 12 bytes reported below. The name says
  // text, so only the content can make this an image.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
  tree.file("s/pic.txt", png);
  tree.file("s/words.png", "just text");
  std::string zero_early(9000, 'a');
  // Index 8191 is the last of the first 8192 bytes, and a zero there makes the file binary. The
  // zero at index 8193 in the other file comes too late to count, and that file is read as text.
  zero_early[8191] = '\0';
  std::string zero_late(9000, 'a');
  zero_late[8193] = '\0';
  tree.file("s/bin.dat", zero_early);
  tree.file("s/late.dat", zero_late);
  tree.file("s/doc.pdf", "%PDF-1.7 ...");
  // Three signature bytes on top of the largest allowed size put this file just over the limit:
  // 3,932,160 + 3 = 3,932,163 bytes.
  tree.file("s/huge.jpg", std::string("\xFF\xD8\xFF", 3) + std::string(kMaxImageBytes, 'j'));

  auto image = read("pic.txt");
  EXPECT_EQ(text_of(image), "pic.txt: image (image/png, 12 bytes) attached.");
  auto* with = std::get_if<ToolContent::TextWithImages>(&image.content.value);
  // Stops the test here when no image is attached, as the next line reads through the pointer.
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->images, (std::vector<ToolImage>{{"image/png", "iVBORw0KGgpyZXN0"}}));
  EXPECT_EQ(image.details, (Json{{"path", "pic.txt"}, {"image", "image/png"}, {"bytes", 12}}));

  EXPECT_EQ(text_of(read("pic.txt", {}, {}, ImageHandling::Omit)),
            "pic.txt is an image (image/png). The active model does not accept image input, so the image will be "
            "omitted from the request.");
  EXPECT_EQ(text_of(read("words.png")), "just text");
  EXPECT_EQ(text_of(read("bin.dat")),
            "bin.dat is a binary file (for example a Word, PowerPoint or archive file) that Veltrani can't read yet. "
            "Tell the learner you can't open this type; a PDF or text version would work.");
  // There is no newline in its 9000 bytes, so the whole file is one line.
  EXPECT_EQ(read("late.dat").details["totalLines"], 1);
  EXPECT_EQ(text_of(read("doc.pdf")),
            "doc.pdf is a PDF. Read it with the PDF reader: the `pdf` tool, given this path and your question.");
  // The last argument switches the PDF reader off, which changes the advice given but not how the
  // file is recognised.
  EXPECT_EQ(text_of(read("doc.pdf", {}, {}, ImageHandling::Attach, false)),
            "doc.pdf is a PDF — the PDF reader is switched off in Settings, so it can't be read right now. Tell the "
            "learner if it matters.");

  // An image too large to send is not an error: the outcome is plain text that explains it, with
  // no image attached.
  auto huge = read("huge.jpg");
  EXPECT_FALSE(huge.is_error);
  EXPECT_TRUE(std::holds_alternative<ToolContent::Text>(huge.content.value));
  EXPECT_TRUE(text_of(huge).starts_with("huge.jpg is an image (image/jpeg, 3932163 bytes) too large to send"))
      << text_of(huge);
}

TEST_F(FileToolsTest, ReadFailuresAreErrors) {
  tree.dir("s/folder");
  struct Case {
    const char* path;
    std::string want;
  };
  // The messages repeat the path as the caller wrote it, not the resolved one, and carry the
  // system's own error text and number.
  const Case cases[] = {
      {"missing.txt", "cannot read missing.txt: No such file or directory (os error 2)"},
      {"folder", "cannot read folder: Is a directory (os error 21)"},
      {"../etc/passwd", outside_attachments_text("../etc/passwd")},
  };
  for (const auto& c : cases) {
    auto o = read(c.path);
    EXPECT_TRUE(o.is_error) << c.path;
    EXPECT_EQ(text_of(o), c.want);
  }
}

// ---- ls ---------------------------------------------------------------------

TEST_F(FileToolsTest, LsSortsMarksFoldersAndCaps) {
  // By byte value "Zeta.txt" would sort before "alpha"; the listing ignores case and puts it last.
  // The dot file is there to show that hidden names are listed too.
  tree.file("s/att_1/Zeta.txt", "");
  tree.file("s/att_1/beta.md", "");
  tree.file("s/att_1/alpha/x", "");
  tree.file("s/att_1/.dot", "");
  // Points at a folder but is listed without a slash, since the mark is for real folders and links
  // are not followed to find out.
  tree.link("s/att_1/linkdir", tree / "s/att_1/alpha");
  tree.file("s/att_2/x", "");
  auto top = ls(std::nullopt);
  EXPECT_EQ(text_of(top), "att_1/\natt_2/");
  EXPECT_EQ(top.details, (Json{{"path", "."}, {"entries", 2}, {"shown", 2}}));
  EXPECT_EQ(text_of(ls("att_1")), ".dot\nalpha/\nbeta.md\nlinkdir\nZeta.txt");
  // The note appears only when something was left out: a limit of 2 cuts five entries, while the
  // limit of 5 on the next line fits them exactly and adds nothing.
  EXPECT_EQ(text_of(ls("att_1", 2)), ".dot\nalpha/\n[truncated: 2-entry limit reached; 5 entries total]");
  EXPECT_EQ(text_of(ls("att_1", 5)), ".dot\nalpha/\nbeta.md\nlinkdir\nZeta.txt");

  tree.dir("s/empty");
  // An empty folder has no "shown" count in its details, unlike the listing above.
  EXPECT_EQ(ls("empty").details, (Json{{"path", "empty"}, {"entries", 0}}));
  EXPECT_EQ(text_of(ls("empty")), "directory is empty");
  EXPECT_EQ(text_of(ls("att_1/beta.md")), "not a directory: att_1/beta.md");
  EXPECT_EQ(text_of(ls("att_1/nope")), "path not found: att_1/nope");
  EXPECT_TRUE(ls("att_1/nope").is_error);

  // With the root folder itself missing, resolving even the default path fails, with a text of its
  // own instead of a system error.
  auto none = FsConfig::create(tree / "absent");
  EXPECT_EQ(none->resolve(std::nullopt).error(), kNothingAttachedText);
}

TEST_F(FileToolsTest, LsStopsAtTheByteCap) {
  // The zero-padded number makes the sorted order the numeric one. Each name has 3 + 1 + 100 = 104
  // bytes.
  for (int i = 0; i < 600; ++i) tree.file(fmt::format("s/big/{:03}-{}", i, std::string(100, 'n')), "");
  // A limit above the 600 entries leaves the byte cap as the only thing that can stop the listing.
  auto o = ls("big", 1000);
  EXPECT_TRUE(text_of(o).ends_with("\n[truncated: 50 KB output limit reached; 600 entries total]"));
  // Those 487 names take 50,648 + 486 = 51,134 bytes; one more name and its separator would make
  // 51,239.
  EXPECT_EQ(o.details["shown"], 487);  // 487 names of 104 bytes and 486 separators fit in 51,200
}

// ---- find -------------------------------------------------------------------

TEST_F(FileToolsTest, FindPatternsPathsAndLimits) {
  for (auto rel : {"s/att_a/notes.md", "s/att_a/lab/x.csv", "s/att_a/deep/lab/y.csv", "s/lab/z.csv", "s/att_b/notes.md",
                   "s/att_b/readme.txt", "s/att_b/node_modules/notes.md"}) {
    tree.file(rel, "");
  }
  // A link whose name fits "*.md" but which must not be found, just like the copy of notes.md
  // under node_modules.
  tree.link("s/att_b/linked.md", tree / "s/att_a/notes.md");
  struct Case {
    const char* pattern;
    std::optional<std::string_view> path;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"notes.md", {}, 1000, "att_a/notes.md\natt_b/notes.md"},
      {"lab/*.csv", {}, 1000, "att_a/deep/lab/y.csv\natt_a/lab/x.csv\nlab/z.csv"},
      {"/lab/*.csv", {}, 1000, "lab/z.csv"},
      {"*.{md,txt}", "att_b", 1000, "notes.md\nreadme.txt"},
      {"*.csv", {}, 2, "att_a/deep/lab/y.csv\natt_a/lab/x.csv\n[result limit reached: first 2 matches shown]"},
      {"*.csv", {}, 3, "att_a/deep/lab/y.csv\natt_a/lab/x.csv\nlab/z.csv"},
      {"*.pdf", {}, 1000, "no files found matching *.pdf"},
      {"", {}, 1000, "no files found matching "},
  };
  for (const auto& c : cases) {
    auto o = find(c.pattern, c.path, c.limit);
    EXPECT_EQ(text_of(o), c.want) << c.pattern;
    EXPECT_FALSE(o.is_error);
  }
  EXPECT_EQ(find("*.md").details, (Json{{"matches", 2}}));
  EXPECT_EQ(text_of(find("*", "att_b/readme.txt")), "not a directory: att_b/readme.txt");
  EXPECT_EQ(text_of(find("*", "nope")), "search path not found: nope");
  rt::CancellationToken cancelled;
  // Cancelled before the call, so the search must notice before it reports a file. Being aborted
  // is an ordinary outcome with its own text, not an error.
  cancelled.cancel();
  auto aborted = find("*.md", {}, 1000, cancelled);
  EXPECT_FALSE(aborted.is_error);
  EXPECT_EQ(text_of(aborted), "aborted before any files matching *.md were found");
  // Thirty pairs of two choices stand for 2^30 patterns, over a thousand million, so the pattern
  // must be refused and not expanded.
  std::string bomb;
  for (int i = 0; i < 30; ++i) bomb += "{a,b}";
  EXPECT_TRUE(find(bomb).is_error);
}

// ---- grep -------------------------------------------------------------------

GrepParams params(std::string pattern) {
  // Every field but the pattern keeps its default; the cases below change only what they are
  // about.
  GrepParams p;
  p.pattern = std::move(pattern);
  return p;
}

TEST_F(FileToolsTest, GrepGoldenOutputs) {
  tree.file("s/a/code.txt", "abc\na.c\nERROR: disk\nnothing\n");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += (i == 5 || i == 6 || i == 9 ? "hit " : "miss ") + std::to_string(i) + "\n";
  // A newline at the end would give the file an empty eleventh line, as the "final empty line"
  // case shows for other files.
  ten.pop_back();
  tree.file("s/b/ten.txt", ten);
  tree.file("s/c/unix.txt", "x\ny\n");
  tree.file("s/c/dos.txt", "x\r\ny\r\n");

  struct Case {
    const char* what;
    GrepParams p;
    std::string want;
  };
  // Takes the parameters by value and returns the changed copy, so a case can be written as one
  // expression inside the table.
  auto with = [](GrepParams p, auto f) {
    f(p);
    return p;
  };
  const Case cases[] = {
      {"regex", with(params("a.c"), [](auto& p) { p.path = "a"; }), "code.txt:1: abc\ncode.txt:2: a.c"},
      {"literal", with(params("a.c"), [](auto& p) { p.path = "a"; p.literal = true; }), "code.txt:2: a.c"},
      {"ignore case", with(params("Error"), [](auto& p) { p.ignore_case = true; }), "a/code.txt:3: ERROR: disk"},
      {"context apart", with(params("hit [59]$"), [](auto& p) { p.context = 1; p.path = "b/ten.txt"; }),
       "ten.txt-4- miss 4\nten.txt:5: hit 5\nten.txt-6- hit 6\nten.txt-8- miss 8\nten.txt:9: hit 9\nten.txt-10- miss 10"},
      {"context overlapping", with(params("hit [56]$"), [](auto& p) { p.context = 1; p.path = "b"; }),
       "ten.txt-4- miss 4\nten.txt:5: hit 5\nten.txt-6- hit 6\nten.txt-7- miss 7"},
      {"line endings", with(params("^y$"), [](auto& p) { p.path = "c"; }), "dos.txt:2: y\nunix.txt:2: y"},
      {"final empty line", with(params("^$"), [](auto& p) { p.path = "c"; }), "dos.txt:3: \nunix.txt:3: "},
      {"single file ignores glob", with(params("x"), [](auto& p) { p.path = "c/unix.txt"; p.glob = "*.md"; }),
       "unix.txt:1: x"},
      {"glob narrows", with(params("x"), [](auto& p) { p.glob = "dos*"; }), "c/dos.txt:1: x"},
      {"limit", with(params("i"), [](auto& p) { p.path = "b"; p.limit = 3; }),
       "ten.txt:1: miss 1\nten.txt:2: miss 2\nten.txt:3: miss 3\n[match limit reached: first 3 matches shown]"},
      {"nothing", params("zzz"), "no matches found"},
  };
  for (const auto& c : cases) {
    auto o = grep_(c.p);
    EXPECT_EQ(text_of(o), c.want) << c.what;
    EXPECT_FALSE(o.is_error) << c.what;
  }
  auto overlapping = grep_(with(params("hit [56]$"), [](auto& p) { p.context = 1; p.path = "b"; }));
  EXPECT_EQ(overlapping.details, (Json{{"matches", 2}}));
}

TEST_F(FileToolsTest, GrepSkipsAndCuts) {
  // Too large to be searched, so its "needle" must not appear in the result.
  std::string big(3 * 1024 * 1024, 'n');
  big += "\nneedle\n";
  tree.file("s/big.log", big);
  // "\nneedle" is 7 bytes, so this file is exactly as large as the limit allows and must still be
  // searched.
  std::string exactly(kGrepMaxFileBytes - 7, 'x');
  exactly += "\nneedle";
  tree.file("s/exact.log", exactly);
  std::string binary = "needle";
  // The zero byte makes the file binary, and its match is left out without a word.
  binary += '\0';
  tree.file("s/pic.bin", binary);
  // The match comes after 550 + 1 + 49 = 600 characters, past the cut at 500. The line is still
  // reported, although the part shown does not hold the match.
  tree.file("s/long.txt", std::string(550, 'a') + "é" + std::string(49, 'b') + " needle\n");
  auto o = grep_(params("needle"));
  std::string want_long = "long.txt:1: " + std::string(500, 'a') + "…[line truncated]";
  EXPECT_EQ(text_of(o), "exact.log:2: needle\n" + want_long +
                            "\n[some lines were truncated at 500 chars — use read to see full lines]");
}

TEST_F(FileToolsTest, GrepErrorsAndCancellation) {
  tree.file("s/f.txt", "(unclosed here\n");
  auto bad = grep_(params("(unclosed"));
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(text_of(bad).starts_with("invalid regex: ")) << text_of(bad);
  GrepParams lit = params("(unclosed");
  // As a literal the same text is never parsed as an expression, so the open bracket is simply
  // searched for.
  lit.literal = true;
  auto literal = grep_(lit);
  EXPECT_EQ(text_of(literal), "f.txt:1: (unclosed here");
  GrepParams missing = params("x");
  missing.path = "nope";
  EXPECT_EQ(text_of(grep_(missing)), "path not found: nope");
  rt::CancellationToken cancelled;
  cancelled.cancel();
  auto aborted = grep_(params("here"), cancelled);
  EXPECT_FALSE(aborted.is_error);
  EXPECT_EQ(text_of(aborted), "aborted before any matches were found");
  // A deadline of zero has passed by the first check, so the timeout is tested without waiting.
  // The file does hold "here", which shows that the scan gave up before reporting it.
  EXPECT_EQ(text_of(grep(*fs, params("here"), {}, 0s)),
            "no matches found yet — the scan timed out after 10 s; narrow the directory");
  auto resolved = fs->resolve(std::nullopt);
  EXPECT_EQ(text_of(find_files(*resolved, FindRequest{".", "*.txt", 10}, {}, 0s)),
            "no files found matching *.txt yet — the search timed out after 10 s; narrow the directory and try again");
}

// Workers on the blocking pool give, byte for byte, what one thread gives:
// across many files, with context windows, the match limit and the output
// cap falling in the middle of the files, cut lines and a skipped binary
// file; and the same texts when cancelled or out of time before starting.
TEST_F(FileToolsTest, GrepConcurrentWorkersGiveTheOneThreadOutput) {
  // More files than a worker may run ahead of the merge.
  for (int f = 0; f < 150; ++f) {
    std::string text;
    // Files have from 100 to 100 + 39 * 7 = 373 lines, so workers finish at different times. As 31
    // and 97 share no factor, any 97 lines in a row hold exactly one with a numbered needle: file
    // 0 has 100 lines and gets them at 0 and 97. The 600-byte lines are there to be cut.
    for (int l = 0; l < 100 + (f % 40) * 7; ++l) {
      if ((l * 31 + f) % 97 == 0) text += fmt::format("needle {} {}\n", f, l);
      else if ((l + f) % 89 == 0) text += std::string(600, 'n') + " needle long\n";
      else text += fmt::format("hay {}\n", l);
    }
    // Spread over three folders, so the order of the output is not the order in which the files
    // were made.
    tree.file(fmt::format("s/d{}/f{:03}.txt", f % 3, f), text);
  }
  // The length is given because the string would otherwise end before its zero byte and the file
  // would be plain text.
  tree.file("s/d0/bin.dat", std::string("needle\0", 7));
  auto with = [](GrepParams p, auto f) {
    f(p);
    return p;
  };
  struct Case {
    const char* what;
    GrepParams p;
  };
  const Case cases[] = {
      {"every match", with(params("needle"), [](auto& p) { p.limit = 100000; })},
      {"context", with(params("needle [0-9]+ 1"), [](auto& p) { p.context = 2; })},
      {"limit mid-way", with(params("needle"), [](auto& p) { p.limit = 37; })},
      {"output cap", with(params("hay|needle"), [](auto& p) { p.limit = 100000; })},
      {"literal, ignoring case", with(params("NEEDLE LONG"), [](auto& p) { p.literal = true; p.ignore_case = true; })},
      {"one file", with(params("needle"), [](auto& p) { p.path = "d1/f004.txt"; p.context = 1; })},
      {"nothing", params("zzz")},
  };
  rt::Runtime runtime(1, 4);
  for (const auto& c : cases) {
    // Without a GrepThreads argument the scan runs on the calling thread; its outcome is the
    // reference for each worker count below.
    const auto one = grep(*fs, c.p, {});
    for (std::size_t workers : {2, 4, 16}) {
      const auto many = grep(*fs, c.p, {}, kSearchDeadline, GrepThreads{runtime.blocking_executor(), workers});
      EXPECT_EQ(text_of(many), text_of(one)) << c.what << ", " << workers << " workers";
      EXPECT_EQ(many.details, one.details) << c.what << ", " << workers << " workers";
    }
  }
  const GrepThreads four{runtime.blocking_executor(), 4};
  // Both ways of stopping before the start must give the one-thread texts, with no partial matches
  // from a worker that was quicker.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(text_of(grep(*fs, params("needle"), cancelled, kSearchDeadline, four)),
            "aborted before any matches were found");
  EXPECT_EQ(text_of(grep(*fs, params("needle"), {}, 0s, four)),
            "no matches found yet — the scan timed out after 10 s; narrow the directory");
}

// With every thread of the pool busy the caller scans alone, and finishes.
TEST_F(FileToolsTest, GrepConcurrentWorkersNeedNoFreeThread) {
  for (int f = 0; f < 8; ++f) tree.file(fmt::format("s/f{}.txt", f), "a\nneedle\n");
  rt::Runtime runtime(1, 1);
  // Declared after the runtime and so destroyed before it: if the test leaves early, the abandoned
  // promise still wakes the waiting task.
  std::promise<void> release;
  // Holds the pool's one thread until the promise is set, so no worker posted by grep can start
  // meanwhile.
  rt::post_blocking(runtime.blocking_executor(), [gate = release.get_future().share()] { gate.wait(); });
  const auto out = grep(*fs, params("needle"), {}, kSearchDeadline, GrepThreads{runtime.blocking_executor(), 8});
  // Set only after grep has returned. If grep waited for its workers to start, the test would hang
  // on the line above.
  release.set_value();
  EXPECT_EQ(out.details, (Json{{"matches", 8}}));
}

// ---- through the registry ------------------------------------------------------

TEST_F(FileToolsTest, RegisteredToolsReadTheirArguments) {
  tree.file("s/att_1/a.txt", "one\ntwo\n");
  rt::Runtime runtime(1, 1);
  ToolRegistry reg;
  reg.register_tool(std::make_shared<ReadTool>(fs, ImageHandling::Attach, false));
  reg.register_tool(std::make_shared<LsTool>(fs));
  reg.register_tool(std::make_shared<FindTool>(fs));
  reg.register_tool(std::make_shared<GrepTool>(fs));
  // Names come back in the order of registration.
  EXPECT_EQ(reg.names(), (std::vector<std::string_view>{"read", "ls", "find", "grep"}));
  struct Case {
    const char* tool;
    Json args;
    std::string want;
    bool error;
  };
  // Arguments go through validation first, so a missing path is refused with a text that names the
  // tool. Paths in the results start at the folder searched: find looks in att_1 and gives
  // "a.txt", grep looks from the root and gives "att_1/a.txt".
  const Case cases[] = {
      // 2.0 passes validation as an integer but the tool reads it as absent.
      {"read", Json{{"path", "att_1/a.txt"}, {"offset", 2.0}}, "one\ntwo", false},
      {"read", Json{{"path", "att_1/a.txt"}, {"offset", 2}}, "two", false},
      {"read", Json::object(), "Invalid tool input for tool read: \"path\" is a required property", true},
      {"ls", Json::object(), "att_1/", false},
      {"find", Json{{"pattern", "*.txt"}, {"path", "att_1"}}, "a.txt", false},
      {"grep", Json{{"pattern", "tw"}, {"literal", true}}, "att_1/a.txt:2: two", false},
      {"grep", Json{{"pattern", "x"}, {"path", "/etc"}}, outside_attachments_text("/etc"), true},
  };
  for (const auto& c : cases) {
    auto r = runtime.block_on(reg.execute(c.tool, c.args, rt::CancellationToken()));
    // Must hold before the first part is read below.
    ASSERT_FALSE(r.content.empty());
    EXPECT_EQ(std::get<engine::TextPart>(r.content[0]).text, c.want) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.is_error, c.error) << c.tool << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace veltrani::tools
