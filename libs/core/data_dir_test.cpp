/*
 * Pins down which file ids and release folder names are accepted and how the default root is
 * chosen. Each test walks a table of inputs and expected results; the environment is never read,
 * because the root rule is called with given values.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>

#include "core/ids.h"

namespace veltrani::core {
namespace {

TEST(SafeFileId, Table) {
  struct Case {
    std::string id;
    bool want;
  };
  // The explicit length 3 keeps the embedded NUL in the string; a plain literal would stop at "a"
  // and be accepted.
  const Case cases[] = {
      {"", false},       {"a.b", false},   {"a b", false},  {"a/b", false}, {"..", false},
      {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false}, {"-", true}, {"_", true},
      {"chat_loyw3v28_deadbeef", true}, {"A-Z_09", true},
  };
  for (const auto& c : cases) EXPECT_EQ(datadir::is_safe_file_id(c.id), c.want) << c.id;
  // Ties the two helpers together: an id fresh from the minting code has to pass the check.
  auto minted = ids::mint_id("att");
  ASSERT_TRUE(minted);
  EXPECT_TRUE(datadir::is_safe_file_id(*minted));
}

TEST(DataDir, CliDirRefusesNamesThatLeaveTheFolder) {
  DataDir dir("/data/veltrani");
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"", false},          {"/etc", false},      {"..", false},          {"a/../../x", false},
      {"../x", false},      {"2.1.0", true},      {"v1/bin/claude", true}, {"a..b", true},
  };
  for (const auto& c : cases) {
    auto p = dir.cli_dir(c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) {
      EXPECT_EQ(*p, std::filesystem::path("/data/veltrani/cli") / c.name);
    }
  }
}

TEST(DataDir, DefaultRootFollowsXdg) {
  struct Case {
    std::string xdg, home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/x/share", "/home/u", "/x/share/veltrani"},
      {"", "/home/u", "/home/u/.local/share/veltrani"},
      {"relative/share", "/home/u", "/home/u/.local/share/veltrani"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = datadir::default_root_from(c.xdg, c.home);
    if (c.want) {
      // Ends the test here on an empty result, before `*got` is read below.
      ASSERT_TRUE(got) << c.xdg;
      EXPECT_EQ(got->string(), *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace veltrani::core
