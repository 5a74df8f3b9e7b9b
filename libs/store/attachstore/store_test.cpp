/*
 * Runs the store on a real scratch tree and checks both its answers and what is left on disk. The
 * tests mostly write the stored layout by hand under data/attachments, so listing, resolving and
 * deleting are exercised without committing a batch. Files placed outside an attachment serve as
 * witnesses that no operation reached them. The fixture's begin and session_dir work on the
 * session "chat_1", and its random source can be told to fail.
 */
#include "store/attachstore/store.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "store/attachstore/testing/test_support.h"

namespace veltrani::store::attachstore {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::StoreTest;

// Builds a stored record without a batch; path is relative to the session folder. files and
// resolve read only the name, path and kind, so one id can serve every record.
Attachment record(std::string name, std::string path, AttachmentKind kind) {
  Attachment a;
  a.id = "att_x";
  a.name = std::move(name);
  a.path = std::move(path);
  a.kind = kind;
  return a;
}

// Keeps the order of the files, so comparing the result also checks the sort.
std::vector<std::string> display_paths(const std::vector<StoredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.display_path);
  return out;
}

TEST_F(StoreTest, UnsafeIdsAreRefusedBeforeAnyPathIsBuilt) {
  // A folder that ".." would reach must survive every operation.
  scratch.file("data/keep.txt", "x");
  // The slash and ".." could redirect a path, but "a b", "chat.1" and the accented letter could
  // not: the id test is stricter than a ban on separators.
  for (std::string bad : {"", "..", "a/b", "a b", "chat.1", "\u00e9"}) {
    auto b = store.begin(bad, {});
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().is<StoreError::UnsafeId>()) << bad;
    auto rs = store.remove_session(bad);
    ASSERT_FALSE(rs) << bad;
    EXPECT_EQ(rs.error().message(), StoreError::unsafe_id(bad).message());
    // The storage id is a good one, so the refusal can only come from the session id.
    EXPECT_FALSE(store.remove_storage(bad, "att_1")) << bad;
    EXPECT_TRUE(store.files(bad, record("a", "att_1/a", AttachmentKind::File)).empty());
    EXPECT_EQ(store.resolve(bad, record("a", "att_1/a", AttachmentKind::File), std::nullopt).error(),
              ResolveError::NotFound);
    // The sweep returns nothing and keeps nothing here, so the file checked after the loop is what
    // shows that it stopped at the id.
    store.sweep_orphans(bad, {});
  }
  EXPECT_TRUE(fs::exists(scratch / "data/keep.txt"));
  EXPECT_EQ(store.begin("a/b", {}).error().message(), "unsafe file id: \"a/b\"");
}

TEST_F(StoreTest, RemoveStorageNamesTheStorageIdFirst) {
  auto both_bad = store.remove_storage("x/y", "a/b");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().message(), "unsafe file id: \"a/b\"");
  auto session_bad = store.remove_storage("x/y", "att_1");
  ASSERT_FALSE(session_bad);
  EXPECT_EQ(session_bad.error().message(), "unsafe file id: \"x/y\"");
}

TEST_F(StoreTest, RemovalDeletesTreesWithoutFollowingLinksAndAcceptsMissingOnes) {
  scratch.file("outside/precious.txt", "keep me");
  scratch.file("data/attachments/chat_1/att_1/notes/a.txt", "a");
  // A delete that followed this link would empty the outside folder and take precious.txt with it.
  scratch.link("data/attachments/chat_1/att_1/notes/out", scratch / "outside");
  scratch.file("data/attachments/chat_1/att_2/b.txt", "b");

  EXPECT_TRUE(store.remove_storage("chat_1", "att_1"));
  EXPECT_EQ(names_in(session_dir()), (std::vector<std::string>{"att_2"}));
  EXPECT_TRUE(store.remove_storage("chat_1", "att_1")) << "a copy already gone";
  EXPECT_TRUE(store.remove_storage("chat_9", "att_1")) << "a session without a folder";
  // att_2 is still inside, so this deletes a folder with content rather than an empty one.
  EXPECT_TRUE(store.remove_session("chat_1"));
  EXPECT_FALSE(fs::exists(session_dir()));
  EXPECT_TRUE(store.remove_session("chat_1"));
  EXPECT_EQ(testing::read_file(scratch / "outside/precious.txt"), "keep me");
}

TEST_F(StoreTest, FilesListsRegularFilesDepthFirstInLowerCaseOrder) {
  const auto folder = scratch.dir("data/attachments/chat_1/att_1/Proj");
  scratch.file("data/attachments/chat_1/att_1/Proj/c.txt", "c");
  scratch.file("data/attachments/chat_1/att_1/Proj/B.txt", "bb");
  scratch.file("data/attachments/chat_1/att_1/Proj/b", "b");
  scratch.file("data/attachments/chat_1/att_1/Proj/a/z.txt", "z");
  scratch.file("data/attachments/chat_1/att_1/Proj/a/Y/x.txt", "x");
  scratch.dir("data/attachments/chat_1/att_1/Proj/empty");
  scratch.link("data/attachments/chat_1/att_1/Proj/link.txt", folder / "c.txt");
  scratch.fifo("data/attachments/chat_1/att_1/Proj/pipe");

  // The keys at the top level sort as "a", "b", "b.txt", "c.txt", and inside "a" the folder "y"
  // comes before "z.txt". Raw bytes would put "B.txt" first. The empty folder, the link and the
  // pipe yield no entry.
  auto files = store.files("chat_1", record("Proj", "att_1/Proj", AttachmentKind::Folder));
  EXPECT_EQ(display_paths(files), (std::vector<std::string>{"Proj/a/Y/x.txt", "Proj/a/z.txt", "Proj/b",
                                                            "Proj/B.txt", "Proj/c.txt"}));
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].member_path, "a/Y/x.txt");
  EXPECT_EQ(files[0].disk_path, folder / "a/Y/x.txt");

  // "b" and "B.txt": the listing's order is kept only for equal keys.
  scratch.file("data/attachments/chat_1/att_2/x/README", "1");
  scratch.file("data/attachments/chat_1/att_2/x/readme", "2");
  auto same = store.files("chat_1", record("x", "att_2/x", AttachmentKind::Folder));
  // Both names have the key "readme", so the stable sort leaves them in the order the file system
  // listed them; only their number can be relied on.
  EXPECT_EQ(same.size(), 2u);
}

TEST_F(StoreTest, FilesOfASingleFile) {
  const auto disk = scratch.file("data/attachments/chat_1/att_1/notes.pdf", "%PDF-");
  auto a = record("My notes.pdf", "att_1/notes.pdf", AttachmentKind::File);
  auto files = store.files("chat_1", a);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].display_path, "My notes.pdf");
  EXPECT_EQ(files[0].member_path, "");
  EXPECT_EQ(files[0].disk_path, disk);

  fs::remove(disk);
  EXPECT_TRUE(store.files("chat_1", a).empty()) << "a copy that is gone lists nothing";
  // The stored path holds "..", so safe_relative refuses it before the disk is read.
  EXPECT_TRUE(store.files("chat_1", record("x", "../chat_2/att_1/x", AttachmentKind::File)).empty());
}

TEST_F(StoreTest, ResolveStaysInsideTheAttachment) {
  const auto folder = scratch.dir("data/attachments/chat_1/att_1/proj");
  scratch.file("data/attachments/chat_1/att_1/proj/sub/a.txt", "a");
  scratch.file("data/attachments/chat_1/att_2/other.txt", "o");
  scratch.file("outside.txt", "secret");
  // Climbs from proj to chat_1 and down into att_2: still the same session, but outside this
  // attachment, and the target exists, so the answer is Outside.
  scratch.link("data/attachments/chat_1/att_1/proj/up", "../../att_2/other.txt");
  scratch.link("data/attachments/chat_1/att_1/proj/abs", scratch / "outside.txt");
  scratch.link("data/attachments/chat_1/att_1/proj/in", "sub/a.txt");
  // Also leaves the folder, but four steps up lead to data/nowhere, which does not exist, so
  // refusal turns the escape into NotFound.
  scratch.link("data/attachments/chat_1/att_1/proj/gone", "../../../../nowhere");
  // A link to itself fails with a code other than EXDEV, so it counts as NotFound.
  scratch.link("data/attachments/chat_1/att_1/proj/loop", "loop");
  const auto dir = record("proj", "att_1/proj", AttachmentKind::Folder);
  // resolve returns canonical paths, and the scratch folder may itself be reached through a link,
  // so the expected paths start from the canonical form too.
  const auto canonical_folder = fs::canonical(folder);

  struct Row {
    std::optional<std::string> member;
    std::optional<std::string> want;  // path below the folder
    ResolveError error = ResolveError::NotFound;
  } rows[] = {
      {std::nullopt, "", {}},
      {"sub/a.txt", "sub/a.txt", {}},
      {"sub//a.txt", "sub/a.txt", {}},
      {"sub", "sub", {}},
      {"in", "sub/a.txt", {}},
      {"..", std::nullopt, ResolveError::Outside},
      {"sub/../../x", std::nullopt, ResolveError::Outside},
      {"/etc/passwd", std::nullopt, ResolveError::Outside},
      {"sub\\a.txt", std::nullopt, ResolveError::Outside},
      {"", std::nullopt, ResolveError::Outside},
      {"./sub/a.txt", std::nullopt, ResolveError::Outside},
      {"up", std::nullopt, ResolveError::Outside},
      {"abs", std::nullopt, ResolveError::Outside},
      {"missing.txt", std::nullopt, ResolveError::NotFound},
      {"gone", std::nullopt, ResolveError::NotFound},
      {"loop", std::nullopt, ResolveError::NotFound},
  };
  // Members such as ".." and "sub\\a.txt" are refused by their text alone, while "up", "abs",
  // "gone" and "loop" are plain names that only the lookup on disk can refuse.
  for (const auto& r : rows) {
    auto got = store.resolve("chat_1", dir, r.member);
    const std::string label = r.member.value_or("(none)");
    if (r.want) {
      ASSERT_TRUE(got) << label;
      // Joining an empty path would add a trailing slash and make the two paths unequal, so the
      // folder itself is compared without a join.
      EXPECT_EQ(*got, r.want->empty() ? canonical_folder : canonical_folder / *r.want) << label;
    } else {
      ASSERT_FALSE(got) << label << " gave " << *got;
      EXPECT_EQ(got.error(), r.error) << label;
    }
  }

  const auto file = record("other.txt", "att_2/other.txt", AttachmentKind::File);
  EXPECT_EQ(*store.resolve("chat_1", file, std::nullopt), fs::canonical(scratch / "data/attachments/chat_1/att_2/other.txt"));
  // "x" is a plain relative path, so it is the record's kind that refuses it, before the disk is
  // read.
  EXPECT_EQ(store.resolve("chat_1", file, "x").error(), ResolveError::Outside) << "a file has no members";
  EXPECT_EQ(store.resolve("chat_1", file, "..").error(), ResolveError::Outside);
  EXPECT_EQ(store.resolve("chat_2", file, std::nullopt).error(), ResolveError::NotFound);
  EXPECT_EQ(store.resolve("chat_1", record("a", "att_9/a", AttachmentKind::File), std::nullopt).error(),
            ResolveError::NotFound);
  // A ".." in the stored path gives NotFound, where the same text in a member gives Outside.
  EXPECT_EQ(store.resolve("chat_1", record("a", "../x", AttachmentKind::File), std::nullopt).error(),
            ResolveError::NotFound);
}

TEST_F(StoreTest, SweepRemovesUnreferencedCopiesWithOneWarningEach) {
  scratch.file("data/attachments/chat_1/att_keep/a.txt", "a");
  scratch.file("data/attachments/chat_1/att_old/b.txt", "b");
  scratch.file("data/attachments/chat_1/att_crash/c/d.txt", "d");
  // Must exist before the sweep, whose warnings it collects.
  logging::ScopedCapture capture;
  store.sweep_orphans("chat_1", {"att_keep"});
  EXPECT_EQ(names_in(session_dir()), (std::vector<std::string>{"att_keep"}));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> swept;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.target, "veltrani_store::attachstore");
    EXPECT_EQ(r.message, "removing an unreferenced attachment copy");
    EXPECT_EQ(r.field("chat"), "chat_1");
    swept.push_back(r.field("storage"));
  }
  // The sweep works in the order the file system lists the folder, so the ids are sorted before
  // they are compared.
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{"att_crash", "att_old"}));

  store.sweep_orphans("chat_1", {});
  EXPECT_TRUE(names_in(session_dir()).empty());
  store.sweep_orphans("chat_2", {});  // no folder: nothing happens
  // Two warnings from the first sweep and one for att_keep, which the empty keep set no longer
  // protects; the missing session adds none.
  EXPECT_EQ(capture.records().size(), 3u);
}

TEST_F(StoreTest, BeginClearsOnlyThisSessionsLeftovers) {
  // Starts with "chat_1-stg_", so it is cleared. "chat_1-b-stg_live" shares only "chat_1-" and
  // stays.
  scratch.file("data/attachments/.staging/chat_1-stg_old/att_1/a.txt", "a");
  scratch.dir("data/attachments/.staging/chat_1-b-stg_live");  // another session, "chat_1-b"
  scratch.dir("data/attachments/.staging/chat_2-stg_live");
  {
    Batch batch = begin();
    EXPECT_EQ(batch.batch_dir().parent_path(), store.staging_dir());
    EXPECT_EQ(batch.session_dir(), session_dir());
    const std::string name = batch.batch_dir().filename().string();
    EXPECT_TRUE(name.starts_with("chat_1-stg_")) << name;
    EXPECT_TRUE(fs::is_directory(batch.batch_dir()));
    // The names are expected in sorted order, where "chat_1-b" comes before "chat_1-stg" whatever
    // id was minted.
    EXPECT_EQ(names_in(store.staging_dir()), (std::vector<std::string>{"chat_1-b-stg_live", name, "chat_2-stg_live"}));
    EXPECT_FALSE(fs::exists(session_dir())) << "made by the first commit only";

    // A second begin of the same session takes the first one's folder.
    Batch second = begin();
    // The first Batch object outlives its folder, so when this block ends one of the two batches
    // is dropped with its folder already gone.
    EXPECT_FALSE(fs::exists(batch.batch_dir()));
  }
  EXPECT_EQ(names_in(store.staging_dir()), (std::vector<std::string>{"chat_1-b-stg_live", "chat_2-stg_live"}))
      << "dropped batches leave nothing";
}

TEST_F(StoreTest, BeginFailures) {
  // A regular file stands where the root folder belongs, so creating the staging folder below it
  // fails, and the error names the staging path rather than the file.
  scratch.file("data/attachments", "not a folder");
  auto blocked = store.begin("chat_1", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "I/O error at " + store.staging_dir().string() + ": Not a directory (os error 20)");
  fs::remove(store.root());

  // The staging folder is made before the id is minted, so this failure leaves that folder behind
  // but no batch folder in it.
  random.fail = true;
  auto no_id = store.begin("chat_1", {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "the random source is gone");
  EXPECT_TRUE(names_in(store.staging_dir()).empty()) << "only the empty staging folder is left";
}

TEST_F(StoreTest, SessionLockIsOnePerSession) {
  auto a = store.session_lock("chat_1");
  // Comparing the shared pointers compares addresses, so equality means the very same mutex.
  EXPECT_EQ(a, store.session_lock("chat_1"));
  EXPECT_NE(a, store.session_lock("chat_2"));
  std::lock_guard held(*a);
  auto other = store.session_lock("chat_2");
  // Calling try_lock on a mutex the thread already holds is undefined, so this step depends on the
  // two locks being distinct.
  ASSERT_TRUE(other->try_lock()) << "sessions never wait for each other";
  other->unlock();
}

}  // namespace
}  // namespace veltrani::store::attachstore
