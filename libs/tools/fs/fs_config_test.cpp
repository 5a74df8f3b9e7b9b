/*
 * Checks path resolution on a real temporary tree, in which one folder plays the attachments and a
 * sibling holds a file that must stay out of reach. The tests cover accepted paths, refusals by
 * spelling, links, and entries replaced between resolve and open. GoogleTest builds the fixture
 * anew for each test, so SetUp runs before each of them and they share no members.
 */
#include "tools/fs/fs_config.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/fs/testing/test_tree.h"

namespace veltrani::tools {
namespace {

using testing::TempTree;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("att/session/att_x/a.txt", "hello");
    tree.file("outside/secret.txt", "secret");
    // Expected paths start from the canonical folder because resolve reports canonical paths, and
    // the temporary directory may itself lie behind a link. The files must be there first:
    // canonical throws when the path does not exist.
    root = std::filesystem::canonical(tree / "att/session");
    fs = FsConfig::create(tree / "att/session");
  }
  TempTree tree;
  std::filesystem::path root;
  std::shared_ptr<const FsConfig> fs;
};

TEST_F(ResolveTest, InsidePathsResolveToCanonicalPaths) {
  struct Case {
    std::optional<std::string_view> given;
    std::filesystem::path want;
  };
  // The first three rows name the folder itself, the next three differ only in dots, blanks and
  // doubled slashes, and the last names no file yet is still accepted.
  const Case cases[] = {
      {std::nullopt, root},
      {"", root},
      {"  \t", root},
      {"att_x/a.txt", root / "att_x/a.txt"},
      {"./att_x/./a.txt", root / "att_x/a.txt"},
      {" att_x//a.txt ", root / "att_x/a.txt"},
      {"att_x/missing.txt", root / "att_x/missing.txt"},
  };
  for (const auto& c : cases) {
    auto r = fs->resolve(c.given);
    ASSERT_TRUE(r.has_value()) << c.given.value_or("<none>") << ": " << r.error();
    EXPECT_EQ(r->path(), c.want) << c.given.value_or("<none>");
  }
}

TEST_F(ResolveTest, LexicalRefusalsComeEvenWithoutAFolder) {
  auto nothing = FsConfig::create(tree / "no-such-session");
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the entry with a zero byte; built from a plain C string it
  // would end at "att_x", which is a valid path.
  for (std::string_view bad : {"../x"sv, "att_x/../../x"sv, "/etc/hosts"sv, "~/notes"sv, "att_x\\a.txt"sv, " ../x "sv,
                               "att_x\0/a.txt"sv}) {
    std::string want = outside_attachments_text(std::string(bad == " ../x " ? "../x" : bad));
    // Getting the same sentence from a folder that does not exist shows that the spelling is
    // judged before the folder is opened.
    for (const auto& config : {fs, nothing}) {
      auto r = config->resolve(bad);
      ASSERT_FALSE(r.has_value()) << bad;
      EXPECT_EQ(r.error(), want);
    }
  }
  EXPECT_TRUE(outside_attachments_text("../x").starts_with("../x is outside this session's attachments."));
  // A well-formed path passes those checks, reaches the missing folder and gets the other
  // sentence.
  auto r = nothing->resolve("att_x/a.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNothingAttachedText);
}

TEST_F(ResolveTest, LinksLeadingOutOrNowhereAreRefused) {
  tree.link("att/session/att_x/out.txt", tree / "outside/secret.txt");
  tree.link("att/session/att_x/outdir", tree / "outside");
  tree.link("att/session/att_x/dangling", tree / "att/session/att_x/nothing-here");
  // This target is relative on purpose: RESOLVE_BENEATH rejects a link with an absolute target,
  // even one that points back inside.
  tree.link("att/session/att_x/inside.txt", "a.txt");
  for (std::string_view bad : {"att_x/out.txt", "att_x/outdir/secret.txt", "att_x/outdir", "att_x/dangling"}) {
    auto r = fs->resolve(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), outside_attachments_text(bad));
  }
  auto inside = fs->resolve("att_x/inside.txt");
  ASSERT_TRUE(inside.has_value());
  // The path reported is the target's, not the link's, since it is read back from the opened
  // descriptor.
  EXPECT_EQ(inside->path(), root / "att_x/a.txt");
}

TEST_F(ResolveTest, ALinkSwappedInAfterResolveCannotBeOpened) {
  auto file = fs->resolve("att_x/a.txt");
  auto folder = fs->resolve("att_x");
  ASSERT_TRUE(file.has_value() && folder.has_value());
  // Opening once before the swap ties the later failure to the swap.
  ASSERT_TRUE(file->open(O_RDONLY).has_value());

  // The checked file becomes a link out, and the checked folder too.
  std::filesystem::remove(tree / "att/session/att_x/a.txt");
  tree.link("att/session/att_x/a.txt", tree / "outside/secret.txt");
  auto swapped = file->open(O_RDONLY);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().code, EXDEV);

  std::filesystem::rename(tree / "att/session/att_x", tree / "att/session/old");
  tree.link("att/session/att_x", tree / "outside");
  // `folder` holds a descriptor of the attachments folder, not of att_x, so open looks the name up
  // again and meets the new link.
  EXPECT_FALSE(folder->open(O_RDONLY | O_DIRECTORY).has_value());
}

}  // namespace
}  // namespace veltrani::tools
