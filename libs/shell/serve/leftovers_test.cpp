#include "shell/serve/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "api/testing/test_support.h"

namespace veltrani::shell::serve {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(StartupSweep, RemovesWhatAKillLeftAndKeepsEverythingElse) {
  api::testing::TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    std::string path;
    bool swept;
  };
  const Case cases[] = {
      // The atomic writer's temporaries, in each store's own folder.
      {".settings.json.0123456789abcdef.tmp", true},
      {"chats/.chat_a.json.0123456789abcdef.tmp", true},
      {"jobs/.job_1.json.fedcba9876543210.tmp", true},
      {"graph/.sources.json.00000000000000aa.tmp", true},
      {"cram/.cram_x.json.0123456789abcdef.tmp", true},
      // Names the writer never makes, and the stores' own files.
      {"settings.json", false},
      {"chats/chat_a.json", false},
      {"chats/.chat_a.json.0123.tmp", false},
      {"chats/chat_a.json.0123456789abcdef.tmp", false},
      {"graph/nodes.jsonl", false},
      // A learner's stored file that looks like a temporary is theirs.
      {"attachments/chat_a/st1/.notes.md.0123456789abcdef.tmp", false},
      {"attachments/chat_a/st1/notes.md", false},
      // Folders that are not the stores' are not looked into.
      {"claude-config/.x.json.0123456789abcdef.tmp", false},
      {"logs/.veltrani.log.0123456789abcdef.tmp", false},
      // Half-assembled batches, a deleted session's copies, job downloads.
      {"attachments/.staging/chat_a-b1/notes.md", true},
      {"attachments/chat_gone/st2/notes.md", true},
      {"job-scratch/job-abc123/paper.pdf", true},
      {".import-staging/import-x1/notes.pdf", true},
  };
  for (const auto& c : cases) touch(root / c.path);

  const SweepReport report = sweep_leftovers(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(root / c.path), !c.swept);
  }
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(fs::is_directory(root / "attachments" / ".staging")) << "the staging folder itself stays";
  EXPECT_TRUE(fs::is_directory(root / "job-scratch"));
  EXPECT_TRUE(fs::is_directory(root / ".import-staging"));
  EXPECT_FALSE(fs::exists(root / "attachments" / "chat_gone")) << "the whole orphan folder goes";
  const auto reported = [&](const fs::path& p) { return std::ranges::count(report.removed, p) == 1; };
  EXPECT_TRUE(reported(root / "attachments" / "chat_gone"));
  EXPECT_TRUE(reported(root / "chats" / ".chat_a.json.0123456789abcdef.tmp"));

  // A second start finds nothing left.
  EXPECT_TRUE(sweep_leftovers(root).removed.empty());
}

TEST(StartupSweep, AnEmptyOrMissingDataFolderIsNothingToDo) {
  api::testing::TempDir dir;
  EXPECT_TRUE(sweep_leftovers(dir.path()).removed.empty());
  EXPECT_TRUE(sweep_leftovers(dir.path() / "never-made").removed.empty());
}

TEST(StartupSweep, ALinkIsNeverFollowedOutOfTheDataFolder) {
  api::testing::TempDir dir, outside;
  touch(outside.path() / "keep" / "file.txt");
  touch(dir.path() / "chats" / "chat_a.json");
  fs::create_directories(dir.path() / "attachments");
  // A link where a session's attachment folder would be, with no session
  // file: removing it must not empty what it points at.
  fs::create_directory_symlink(outside.path() / "keep", dir.path() / "attachments" / "chat_link");
  fs::create_directories(dir.path() / "attachments" / ".staging");
  fs::create_directory_symlink(outside.path() / "keep", dir.path() / "attachments" / ".staging" / "chat_a-b1");
  sweep_leftovers(dir.path());
  EXPECT_TRUE(fs::exists(outside.path() / "keep" / "file.txt"));
}

}  // namespace
}  // namespace veltrani::shell::serve
