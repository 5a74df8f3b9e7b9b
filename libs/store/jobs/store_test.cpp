/*
 * Exercises JobStore against real files in a private temporary folder, checking both the returned
 * values and what is left on disk. Tests plant raw files with write_file to set up states that the
 * store itself would not write, such as broken JSON or a name that differs from the id inside,
 * then call the store and look at the folder again. The fixture's notifier records the id of each
 * notified save, so a test can also prove that a refused, failed or declined save stayed silent.
 * The last test uses its own store and several threads to check the lock in `update`.
 */
#include "store/jobs/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/jobs/testing/test_support.h"

namespace veltrani::store {
namespace {

using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Pastes the arguments into the JSON without escaping, so they must hold no quotes or backslashes.
// The timestamps are left out, and the reader accepts that.
std::string job_text(std::string_view id, std::string_view chat = "c1", std::string_view call = "t1") {
  return R"({"id":")" + std::string(id) + R"(","kind":"research","chatId":")" + std::string(chat) +
         R"(","toolCallId":")" + std::string(call) + R"(","status":"running"})";
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty `notified`.
class JobStoreTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order and each builds on an earlier one: `data` needs
  // `dir`, `jobs` needs `data`, and the notifier held by `store` writes to `notified`. Keep this
  // order.
  TempDir dir;
  core::DataDir data{dir.path()};
  std::filesystem::path jobs = data.jobs_dir();
  std::vector<std::string> notified;
  JobStore store = JobStore(data).with_notifier([this](const JobRecord& r) { notified.push_back(r.id); });

  // Uses EXPECT because ASSERT macros need a function returning void; after a failed listing the
  // ids are simply empty.
  std::vector<std::string> listed_ids() {
    auto all = store.list();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> ids;
    if (all) {
      for (const auto& r : *all) ids.push_back(r.id);
    }
    return ids;
  }
};

TEST_F(JobStoreTest, ListingReadsOnlySafeJsonNamesAndSkipsWhatItCannotRead) {
  write_file(jobs / "job_b.json", job_text("job_b"));
  write_file(jobs / "X.JSON", job_text("upper"));
  write_file(jobs / ".json", job_text("bare"));
  write_file(jobs / "a.b.json", job_text("dotted"));
  write_file(jobs / "corrupt.json", R"({"id":"corrupt","kind":"k","kind":"k"})");
  write_file(jobs / "notjson.json", "not json");
  std::filesystem::create_directories(jobs / "job_folder.json");
  // Listed under the id it holds.
  write_file(jobs / "renamed.json", job_text("ab"));
  write_file(jobs / "a.json", job_text("a"));
  write_file(jobs / "abc.json", job_text("abc"));
  write_file(jobs / "B.json", job_text("B"));
  // "X.JSON" fails the case-sensitive suffix check, ".json" has no stem, "a.b" is not a safe id,
  // and the folder is not a regular file. Order is by byte: "B" (0x42) comes before "a" (0x61),
  // and "ab" before the longer "abc".
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"B", "a", "ab", "abc", "job_b"}));

  // What listing skips, load reports.
  auto corrupt = store.load("corrupt");
  ASSERT_FALSE(corrupt);
  // Column 33 is the closing quote of the second "kind" key, which spans columns 28 to 33.
  EXPECT_EQ(corrupt.error().message(),
            "corrupt store file " + (jobs / "corrupt.json").string() + ": duplicate field `kind` at line 1 column 33");
  auto folder = store.load("job_folder");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is<StoreError::Io>());
  auto missing = store.load("job_none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto renamed = store.load("renamed");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->id, "ab");
}

TEST_F(JobStoreTest, AMissingFolderIsEmptyAndAFileInItsPlaceIsAnError) {
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(store.delete_for_chat("c1").value(), 0u);

  write_file(jobs, "a file where the folder should be");
  auto all = store.list();
  ASSERT_FALSE(all);
  // opendir fails with ENOTDIR here; only ENOENT counts as an empty folder.
  EXPECT_EQ(all.error().message(), "I/O error at " + jobs.string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(store.find_by_tool_call("c1", "t1"));
  EXPECT_FALSE(store.delete_for_chat("c1"));
}

TEST_F(JobStoreTest, UnsafeIdsNeverBecomePaths) {
  for (std::string_view id : {"", "../x", "a/b", "a.b", "job 1"}) {
    auto loaded = store.load(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().message(), "unsafe file id: \"" + std::string(id) + "\"");
    auto saved = store.save(JobRecord::create(std::string(id), "research", "c", "t", "T"));
    ASSERT_FALSE(saved) << id;
    EXPECT_TRUE(saved.error().is<StoreError::UnsafeId>());
    bool called = false;
    // The assignment is also the return value, so a wrongly called change would ask for a save as
    // well.
    auto updated = store.update(id, [&](JobRecord&) { return called = true; });
    ASSERT_FALSE(updated) << id;
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(notified.empty());
  // The id is refused before any write, so not even the jobs folder gets created.
  EXPECT_FALSE(std::filesystem::exists(jobs));
}

TEST_F(JobStoreTest, SaveWritesThePrettyRecordUnderItsOwnIdThenNotifies) {
  JobRecord r = JobRecord::create("job_1", "research", "c1", "t1", "2024-01-01T00:00:00.000Z");
  r.input = Json{{"question", "q"}};
  r.activity = "queued";
  ASSERT_TRUE(store.save(r));
  EXPECT_EQ(read_file(jobs / "job_1.json"),
            "{\n  \"id\": \"job_1\",\n  \"kind\": \"research\",\n  \"chatId\": \"c1\",\n  \"toolCallId\": \"t1\",\n"
            "  \"input\": {\n    \"question\": \"q\"\n  },\n  \"status\": \"running\",\n  \"activity\": \"queued\",\n"
            "  \"createdAt\": \"2024-01-01T00:00:00.000Z\",\n  \"updatedAt\": \"2024-01-01T00:00:00.000Z\"\n}\n");
  EXPECT_EQ(notified, (std::vector<std::string>{"job_1"}));

  // Read from another name, saved under its id: the first file stays.
  write_file(jobs / "other.json", job_text("job_2"));
  auto other = store.load("other");
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(store.save(**other));
  EXPECT_TRUE(std::filesystem::exists(jobs / "other.json"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "job_2.json"));

  // A failed write notifies nobody.
  std::filesystem::create_directories(jobs / "job_3.json" / "inside");
  // A folder with content occupies the target name, so the new file cannot replace it.
  EXPECT_FALSE(store.save(JobRecord::create("job_3", "research", "c1", "t3", "T")));
  EXPECT_EQ(notified.size(), 2u);
}

TEST_F(JobStoreTest, CarriedKeysAndInvalidTextSurviveASave) {
  write_file(jobs / "job_1.json", R"({"id":"job_1","kind":"research","chatId":"c","toolCallId":"t","status":"done",
    "delivery":{"kind":"result","status":"pending","seen":1},"uiState":{"open":true}})");
  auto r = store.load("job_1");
  ASSERT_TRUE(r && *r);
  (*r)->result = Json{{"brief", std::string("caf\xC3", 4)}};
  // The text ends in 0xC3, a lead byte without its continuation, so the first dump fails and
  // save_locked repairs the document and dumps it again.
  ASSERT_TRUE(store.save(**r));
  auto back = store.load("job_1");
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message());
  EXPECT_EQ((*back)->result->at("brief"), "caf\uFFFD");
  // Unknown keys are kept at the level where they stood: "uiState" on the record, "seen" on its
  // delivery.
  EXPECT_EQ((*back)->extra, (Json{{"uiState", {{"open", true}}}}));
  EXPECT_EQ((*back)->delivery->extra, (Json{{"seen", 1}}));
}

TEST_F(JobStoreTest, LookupsAndDeletionFollowTheListing) {
  write_file(jobs / "job_1.json", job_text("job_1", "c1", "t1"));
  write_file(jobs / "job_2.json", job_text("job_2", "c2", "t1"));
  write_file(jobs / "job_3.json", job_text("job_3", "c1", "t3"));
  write_file(jobs / "stray.json", job_text("job_4", "c1", "t4"));  // no "job_4.json"
  write_file(jobs / "job_5.json", "{}");                           // corrupt: not counted, kept

  auto found = store.find_by_tool_call("c2", "t1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "job_2");
  // Both values exist, but in different records; chat and call must match in the same one.
  EXPECT_FALSE(*store.find_by_tool_call("c2", "t3"));
  auto c1 = store.list_for_chat("c1");
  ASSERT_TRUE(c1);
  // job_1, job_3 and job_4, the last read from stray.json.
  ASSERT_EQ(c1->size(), 3u);
  EXPECT_EQ((*c1)[0].id, "job_1");

  // For job_4 the store tries to unlink job_4.json, gets ENOENT and does not count it, so
  // stray.json survives.
  EXPECT_EQ(store.delete_for_chat("c1").value(), 2u);
  EXPECT_FALSE(std::filesystem::exists(jobs / "job_1.json"));
  EXPECT_FALSE(std::filesystem::exists(jobs / "job_3.json"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "stray.json"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "job_2.json"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "job_5.json"));
  EXPECT_TRUE(notified.empty());
}

TEST_F(JobStoreTest, UpdateSavesOnlyWhatTheChangeAsksFor) {
  bool called = false;
  auto absent = store.update("job_1", [&](JobRecord&) { return called = true; });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->record);
  EXPECT_FALSE(called);

  ASSERT_TRUE(store.save(JobRecord::create("job_1", "research", "c", "t", "T0")));
  auto kept = store.update("job_1", [](JobRecord& r) {
    r.activity = "not saved";
    return false;
  });
  ASSERT_TRUE(kept && kept->record);
  EXPECT_FALSE(kept->saved);
  // Loaded afresh from disk: the change touched only the copy in memory.
  EXPECT_EQ((*store.load("job_1"))->activity, "");

  auto changed = store.update("job_1", [](JobRecord& r) {
    r.activity = "saved";
    return true;
  });
  ASSERT_TRUE(changed && changed->saved);
  EXPECT_EQ((*store.load("job_1"))->activity, "saved");
  // The first save and the accepted update; the declined one notified nobody.
  EXPECT_EQ(notified.size(), 2u);

  write_file(jobs / "job_2.json", "[");
  auto unreadable = store.update("job_2", [](JobRecord&) { return true; });
  ASSERT_FALSE(unreadable);
  // Reading failed before the change could run, so this is not a saving error.
  EXPECT_FALSE(unreadable.error().saving);
}

// Each update reads the count, adds one and writes it back. Without one lock held across all three
// steps, two threads could read the same number and one increment would vanish.
TEST(JobStoreConcurrency, UpdatesOfOneRecordNeverLoseAWrite) {
  TempDir dir;
  JobStore store{core::DataDir(dir.path())};
  ASSERT_TRUE(store.save(JobRecord::create("job_1", "research", "c", "t", "T")));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto ok = store.update("job_1", [](JobRecord& r) {
          // The default 0 covers the first update, when "n" does not exist yet.
          r.extra["n"] = r.extra.value("n", 0) + 1;
          return true;
        });
        EXPECT_TRUE(ok && ok->saved);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 25 updates each must give exactly 100.
  EXPECT_EQ((*store.load("job_1"))->extra["n"], kThreads * kEach);
}

}  // namespace
}  // namespace veltrani::store
