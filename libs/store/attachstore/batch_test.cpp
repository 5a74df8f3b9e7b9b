/*
 * Runs a staging batch against real files in a scratch tree and checks what it stages, what it
 * refuses and what stays on disk. A case builds its sources, begins a batch, adds paths in order,
 * then reads the staged copies and skip lists or commits and looks into the session folder. The
 * order of the added paths matters, since byte, file and entry counts and the sticky cap flag
 * carry over from one path to the next. The admission counters are also tested alone, where sums
 * near the integer limit can be set directly.
 */
#include "store/attachstore/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <limits>

#include "store/attachstore/testing/test_support.h"

namespace veltrani::store::attachstore {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file;
using testing::sha256sum;
using testing::skips;
using Lines = std::vector<std::string>;

class BatchTest : public testing::StoreTest {
 protected:
  // Reads the preview, which holds at most kPreviewFiles (200) members, so the list is complete
  // only for folders up to that size. It keeps the batch's own order, which the callers compare.
  std::vector<std::string> member_paths(const Staged& s) {
    std::vector<std::string> out;
    for (const auto& t : s.preview) out.push_back(t.path);
    return out;
  }
};

// The rows separate refusals by form, by lookup and by kind: a "~" is not expanded, a dangling
// link reports its missing target, and a path below a regular file gives ENOTDIR (20).
TEST_F(BatchTest, AddPathMessages) {
  const auto file = scratch.file("src/a.txt", "a");
  const auto pipe = scratch.fifo("src/pipe");
  scratch.link("src/dangling", scratch / "src/nowhere");
  Batch batch = begin();
  struct Row {
    std::string path, message;
  } rows[] = {
      {"", "not an absolute path"},
      {"src/a.txt", "not an absolute path"},
      {"~/a.txt", "not an absolute path"},
      {src("missing").string(), "cannot read it: No such file or directory (os error 2)"},
      {src("dangling").string(), "cannot read it: No such file or directory (os error 2)"},
      {(file / "x").string(), "cannot read it: Not a directory (os error 20)"},
      {pipe.string(), "not a regular file or folder"},
      {"/dev/null", "not a regular file or folder"},
  };
  // One batch takes every row, so a failure that spoiled it would show in the rows after it.
  for (const auto& r : rows) {
    auto got = batch.add_path(r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error(), r.message) << r.path;
  }
  // Staging a file or a folder needs a fresh id, so with no random source both fail with the store
  // error's text.
  random.fail = true;
  EXPECT_EQ(batch.add_path(file.string()).error(), "the random source is gone");
  EXPECT_EQ(batch.add_path(scratch.dir("src/d").string()).error(), "the random source is gone");
  random.fail = false;

  // None of them spoiled the batch.
  add(batch, {file});
  // Exactly one staged copy: the failed attempts left neither a staged entry nor a skip entry
  // behind.
  EXPECT_EQ(batch.staged().size(), 1u);
  EXPECT_TRUE(batch.skipped().empty());
}

// Follows three files from staging to their records: text with a known extension, an image under
// an unknown one, and a name that needs cleaning.
TEST_F(BatchTest, AFileIsCopiedHashedDescribedAndCommitted) {
  std::string body;
  for (int i = 0; body.size() < 200 * 1024; ++i) body += fmt::format("line {}\n", i);  // several copy blocks
  const auto notes = scratch.file("src/notes.md", body);
  // The PNG signature under a .dat name. Below it gets no MIME type but still reads as an image,
  // so the content decides read_as here. Its size is 8 + 100 = 108 bytes.
  const auto photo = scratch.file("src/photo.dat", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
  // The "?" and ":" each become "_" and the final dot is dropped, which gives "we_ird_name.txt".
  const auto odd = scratch.file("src/we?ird:name.txt.", "odd");
  Batch batch = begin();
  add(batch, {notes, photo, odd});
  // Copied out before the commit, which consumes the batch.
  const fs::path batch_dir = batch.batch_dir();

  ASSERT_EQ(batch.staged().size(), 3u);
  const Staged& s = batch.staged()[0];
  EXPECT_EQ(s.name, "notes.md");
  EXPECT_EQ(s.kind, AttachmentKind::File);
  EXPECT_EQ(s.mime, "text/markdown");
  EXPECT_EQ(s.read_as, ReadAs::Text);
  EXPECT_EQ(s.size, body.size());
  EXPECT_EQ(s.content_hash, "sha256:" + sha256sum(notes));
  EXPECT_EQ(batch.staged()[1].read_as, ReadAs::Image);
  EXPECT_EQ(batch.staged()[1].mime, std::nullopt);
  EXPECT_EQ(batch.staged()[2].name, "we_ird_name.txt");
  EXPECT_EQ(batch.total_bytes(), body.size() + 108 + 3);
  EXPECT_EQ(batch.file_count(), 3u);

  auto done = commit(std::move(batch));
  EXPECT_FALSE(fs::exists(batch_dir)) << "the batch folder goes with the commit";
  ASSERT_EQ(done.records.size(), 3u);
  const Attachment& a = done.records[0];
  EXPECT_TRUE(a.id.starts_with("att_")) << a.id;
  EXPECT_EQ(a.name, "notes.md");
  EXPECT_EQ(a.path, a.id + "/notes.md");
  EXPECT_EQ(a.size, body.size());
  EXPECT_EQ(a.file_count, std::nullopt);
  EXPECT_TRUE(a.skipped.empty());
  EXPECT_FALSE(a.sent);
  EXPECT_FALSE(a.import_to_notes);
  EXPECT_EQ(a.created_at, "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(a.content_hash, s.content_hash);
  EXPECT_TRUE(a.preview.empty());
  EXPECT_TRUE(a.extra.empty());
  // The three contents differ, so each record has its own stored copy and its id doubles as the
  // storage id.
  EXPECT_EQ(done.created, (Lines{done.records[0].id, done.records[1].id, done.records[2].id}));

  const fs::path stored = session_dir() / a.path;
  EXPECT_EQ(read_file(stored), body);
  EXPECT_EQ(a.content_hash, "sha256:" + sha256sum(stored));
  struct stat st;
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // Copies are created with mode 0600, whatever the mode of the source.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the learner's files are the owner's only";
}

TEST(Admission, CapsInOrderStickyAndSaturating) {
  // Ten bytes a file, 25 bytes and three files an action.
  Admission a{AttachCaps{10, 25, 3}};
  EXPECT_EQ(a.admit(11), SkipReason::TooLarge);
  EXPECT_FALSE(a.cap_hit) << "the file cap never sets it";
  EXPECT_EQ(a.admit(10), std::nullopt);
  a.accept(10);
  // The copied size meets the file cap again, so a file listed as 10 bytes that yields 11 is still
  // refused.
  EXPECT_EQ(a.readmit(11), SkipReason::TooLarge);
  EXPECT_FALSE(a.cap_hit);
  EXPECT_EQ(a.readmit(10), std::nullopt);
  a.accept(10);
  EXPECT_EQ(a.admit(6), SkipReason::Cap);  // 26 bytes
  EXPECT_TRUE(a.cap_hit);
  // Zero bytes would fit (20 of 25) and so would a third file; only the flag refuses it.
  EXPECT_EQ(a.admit(0), SkipReason::Cap) << "sticky, even for an empty file";
  EXPECT_EQ(a.admit(11), SkipReason::TooLarge) << "the file cap is tested first";

  Admission files{AttachCaps{10, 100, 2}};
  files.accept(1);
  files.accept(1);
  // Both file places are taken, so even a file that adds no bytes is one too many.
  EXPECT_EQ(files.admit(0), SkipReason::Cap);

  Admission copied{AttachCaps{10, 25, 3}};
  copied.accept(20);
  // 20 accepted and 6 copied make 26, over the 25 of the action, although 6 is within the file
  // cap.
  EXPECT_EQ(copied.readmit(6), SkipReason::Cap) << "the copy grew past the action's bytes";
  EXPECT_TRUE(copied.cap_hit);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The byte cap is one below the maximum because a saturated sum equals the maximum and must
  // still exceed the cap.
  Admission huge{AttachCaps{kMax, kMax - 1, 10}};
  huge.total_bytes = kMax - 5;
  // Wrapped, kMax - 5 + 10 would be 4 and pass; saturated, it is kMax and is refused.
  EXPECT_EQ(huge.admit(10), SkipReason::Cap) << "the sum must not wrap around";
  Admission full{AttachCaps{kMax, kMax, 10}};
  full.total_bytes = kMax - 5;
  full.accept(10);
  EXPECT_EQ(full.total_bytes, kMax);
}

// The file cap is inclusive: 104857600 bytes pass and one more is refused. The small file after it
// is still staged, because a refusal by the file cap leaves the action open.
TEST_F(BatchTest, FileSizeCapAndActionFileCap) {
  const auto exact = scratch.sparse("src/exact.bin", 104857600);
  const auto over = scratch.sparse("src/over.bin", 104857601);
  const auto small = scratch.file("src/small.txt", "s");
  Batch batch = begin();
  add(batch, {exact, over, small});
  EXPECT_EQ(skips(batch.skipped()), (Lines{"over.bin too_large"}));
  EXPECT_FALSE(batch.cap_hit());
  ASSERT_EQ(batch.staged().size(), 2u);
  EXPECT_EQ(batch.staged()[0].size, 104857600u);
  EXPECT_EQ(batch.staged()[0].read_as, ReadAs::Unsupported);  // NUL bytes
  EXPECT_EQ(names_in(batch.batch_dir()).size(), 2u) << "nothing of the refused file is staged";
}

// The folder uses up all 2000 file places of the action, and the flag set inside it then governs
// the top-level files.
TEST_F(BatchTest, TheFileAfterTheActionsLastIsRefusedAndSoIsEveryLaterOne) {
  scratch.empty_files("src/many", 2001, "f", 4);
  const auto empty = scratch.file("src/empty.txt", "");
  const auto small = scratch.file("src/small.txt", "s");
  const auto over = scratch.sparse("src/over.bin", 104857601);
  Batch batch = begin();
  add(batch, {src("many"), empty, small, over});
  ASSERT_EQ(batch.staged().size(), 1u);
  EXPECT_EQ(batch.staged()[0].file_count, 2000u);
  // Names count from f0000, so f2000 is the 2001st file and the first one refused.
  EXPECT_EQ(skips(batch.staged()[0].skipped), (Lines{"many/f2000 cap"}));
  EXPECT_TRUE(batch.cap_hit());
  // The oversized file still reports too_large after the caps are hit, since its own size is
  // tested first.
  EXPECT_EQ(skips(batch.skipped()), (Lines{"empty.txt cap", "small.txt cap", "over.bin too_large"}));
}

// A listed size of 0 passes the first admission, so only the check on the copied bytes can refuse
// the file. The two batches swap which cap is the tight one.
TEST_F(BatchTest, AFileThatGrowsAfterItsSizeWasReadIsHeldToTheCopiedSize) {
  // The kernel lists this file as empty and then serves a page of text.
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  if (st.st_size != 0) GTEST_SKIP() << "/proc/self/status has a size here";

  // 64 bytes a file against 1 MiB an action: the file cap refuses it and the flag stays clear.
  Batch per_file = begin(AttachCaps{64, 1 << 20, 10});
  add(per_file, {"/proc/self/status"});
  EXPECT_EQ(skips(per_file.skipped()), (Lines{"status too_large"}));
  EXPECT_FALSE(per_file.cap_hit());
  EXPECT_TRUE(names_in(per_file.batch_dir()).empty()) << "its partial copy is deleted";

  // The caps the other way round: the file is within its own cap but breaks the action's, which
  // sets the flag.
  Batch per_action = begin(AttachCaps{1 << 20, 64, 10});
  add(per_action, {"/proc/self/status"});
  EXPECT_EQ(skips(per_action.skipped()), (Lines{"status cap"}));
  EXPECT_TRUE(per_action.cap_hit());
  EXPECT_TRUE(names_in(per_action.batch_dir()).empty());
}

// The listed size is 0 and address 0 is not mapped, so the copy starts and then fails with EIO.
// That is an error for the path, not a skip entry.
TEST_F(BatchTest, AReadFailureIsAMessageAndItsFolderGoesWithTheBatch) {
  // Regular, readable by root, and failing on the first read.
  fs::path staging;
  {
    // The inner scope ends the batch's life, so the check after it sees what the destructor left.
    Batch batch = begin();
    staging = batch.batch_dir();
    auto got = batch.add_path("/proc/self/mem");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cannot read it: Input/output error (os error 5)");
    // The folder made for the failed copy is still there and goes only with the batch.
    EXPECT_EQ(names_in(staging).size(), 1u);
  }
  EXPECT_FALSE(fs::exists(staging));
}

// Junk is decided before hidden: .git and .DS_Store start with a dot but are reported as junk.
TEST_F(BatchTest, JunkAndHiddenEntriesAreRecordedOnceAndNeverEntered) {
  scratch.file("src/proj/.git/config", "c");
  scratch.file("src/proj/node_modules/x/y.js", "y");
  scratch.file("src/proj/.hidden", "h");
  scratch.file("src/proj/.cache/z", "z");
  scratch.file("src/proj/ok.txt", "ok");
  scratch.file("src/proj/sub/.DS_Store", "d");
  scratch.file("src/proj/Thumbs.db", "t");
  Batch batch = begin();
  add(batch, {src("proj")});
  const Staged& s = batch.staged().at(0);
  EXPECT_EQ(skips(s.skipped), (Lines{"proj/.cache hidden", "proj/.git junk", "proj/.hidden hidden",
                                     "proj/node_modules junk", "proj/sub/.DS_Store junk", "proj/Thumbs.db junk"}));
  EXPECT_EQ(member_paths(s), (Lines{"proj/ok.txt"}));
  // Seven entries in proj and one in sub. The contents of .git, node_modules and .cache are not
  // counted, which shows they were not entered.
  EXPECT_EQ(batch.entries_seen(), 8u);
}

TEST_F(BatchTest, AFolderOfOnlyHiddenEntriesIsStillAttached) {
  scratch.file("src/dots/.a", "a");
  scratch.file("src/dots/.b/c", "c");
  Batch batch = begin();
  add(batch, {src("dots")});
  auto done = commit(std::move(batch));
  ASSERT_EQ(done.records.size(), 1u);
  const Attachment& a = done.records[0];
  EXPECT_EQ(a.kind, AttachmentKind::Folder);
  // Zero rather than none: an empty count still marks the record as a folder's.
  EXPECT_EQ(a.file_count, 0u);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(skips(a.skipped), (Lines{"dots/.a hidden", "dots/.b hidden"}));
  EXPECT_EQ(a.mime, std::nullopt);
  EXPECT_EQ(a.read_as, std::nullopt);
  EXPECT_EQ(a.path, a.id + "/dots");
  EXPECT_TRUE(fs::is_directory(session_dir() / a.path));
}

// Covers links to a file inside by relative and by absolute target, and links leading outside, to
// a folder, to nothing and in a loop.
TEST_F(BatchTest, LinksAreFollowedOnlyToRegularFilesInsideTheFolder) {
  scratch.file("src/outside.txt", "secret");
  const auto a = scratch.file("src/odd/a.txt", "A");
  scratch.file("src/odd/sub/b.txt", "B");
  scratch.link("src/odd/link_in", "a.txt");
  scratch.link("src/odd/abs_in", a);
  scratch.link("src/odd/link_out", "../outside.txt");
  scratch.link("src/odd/link_dir", "sub");
  scratch.link("src/odd/dangling", "nowhere");
  scratch.link("src/odd/loop1", "loop2");
  scratch.link("src/odd/loop2", "loop1");
  scratch.fifo("src/odd/pipe");
  // The byte 0xff is not valid UTF-8, so the entry is refused and its recorded name shows U+FFFD
  // in its place.
  scratch.file("src/odd/bad\xff", "?");
  // The folder itself is given through a link, which is followed; the rules against links apply to
  // its entries.
  scratch.link("src/alias", "odd");

  Batch batch = begin();
  add(batch, {src("alias")});
  const Staged& s = batch.staged().at(0);
  EXPECT_EQ(s.name, "alias") << "the name given, the folder found";
  EXPECT_EQ(member_paths(s), (Lines{"alias/a.txt", "alias/abs_in", "alias/link_in", "alias/sub/b.txt"}));
  EXPECT_EQ(skips(s.skipped), (Lines{"alias/bad\uFFFD unreadable", "alias/dangling unreadable",
                                     "alias/link_dir unreadable", "alias/link_out unreadable",
                                     "alias/loop1 unreadable", "alias/loop2 unreadable", "alias/pipe unreadable"}));
  // symlink_status does not follow links, so this would fail if the copy were itself a link.
  const fs::path copied = batch.batch_dir() / s.id / "alias/link_in";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied))) << "a followed link is stored as a file";
  EXPECT_EQ(read_file(copied), "A");
  // Four members of one byte each; the two followed links count as files of their own.
  EXPECT_EQ(s.size, 4u);
}

TEST_F(BatchTest, SkipListsKeepAThousandEntries) {
  scratch.empty_files("src/hidden", 1100, ".h", 4);
  scratch.empty_files("src/capped", 1100, "f", 4);
  Batch hidden = begin();
  add(hidden, {src("hidden")});
  EXPECT_EQ(hidden.staged().at(0).skipped.size(), 1000u);
  EXPECT_EQ(hidden.entries_seen(), 1100u) << "skipping goes on unrecorded";

  // Once the caps are hit, a folder stops after its thousandth skip.
  Batch capped = begin(AttachCaps{100, 1000, 1});
  // One file fits, so f0000 is accepted and f0001 to f1000 fill the skip list.
  add(capped, {src("capped")});
  const Staged& s = capped.staged().at(0);
  EXPECT_EQ(s.file_count, 1u);
  EXPECT_EQ(s.skipped.size(), 1000u);
  EXPECT_EQ(s.skipped.back().path, "capped/f1000");
  // The entry after the full list, f1001, is still counted before the folder stops: 1 + 1000 + 1.
  // Without the stop it would be 1100.
  EXPECT_EQ(capped.entries_seen(), 1002u);
}

TEST_F(BatchTest, AnActionVisitsAtMostTwentyThousandEntries) {
  scratch.empty_files("src/big", 25000, "f", 5);
  scratch.file("src/later/x.txt", "x");
  const auto top = scratch.file("src/top.txt", "t");
  // The file and byte caps are far out of reach, so only the entry limit can end this action.
  Batch batch = begin(AttachCaps{1 << 20, 1 << 30, 1000000});
  add(batch, {src("big"), src("later"), top});
  ASSERT_EQ(batch.staged().size(), 2u);
  EXPECT_EQ(batch.staged()[0].file_count, 20000u);
  // f00000 to f19999 use up the 20000 entries; the next one is recorded once and ends the walk, so
  // the other 4999 leave no trace.
  EXPECT_EQ(skips(batch.staged()[0].skipped), (Lines{"big/f20000 cap"}));
  EXPECT_EQ(batch.staged()[0].preview.size(), 200u);
  EXPECT_EQ(batch.staged()[1].file_count, 0u) << "later folders are staged empty";
  EXPECT_TRUE(batch.staged()[1].skipped.empty());
  EXPECT_TRUE(batch.stopped());
  EXPECT_TRUE(batch.cap_hit());
  // The entry that broke the limit is counted too, and the later folder added none.
  EXPECT_EQ(batch.entries_seen(), 20001u);
  // Reaching the entry limit also sets the cap flag, which is what refuses this one-byte file.
  EXPECT_EQ(skips(batch.skipped()), (Lines{"top.txt cap"}));
}

TEST_F(BatchTest, DigestsMatchTheOutsideTool) {
  scratch.file("src/hashme/c.txt", "see");
  scratch.file("src/hashme/a.txt", "ay");
  // The length is given because the content holds a NUL, at which a plain literal would end.
  scratch.file("src/hashme/Sub/b.bin", std::string("b\0\xff", 3));
  Batch batch = begin();
  add(batch, {src("hashme")});
  const Staged& s = batch.staged().at(0);
  // "Sub" comes last although byte order would put the capital first. The folder hash depends on
  // this order.
  ASSERT_EQ(member_paths(s), (Lines{"hashme/a.txt", "hashme/c.txt", "hashme/Sub/b.bin"}));

  // Rebuilds the text behind folder_hash: the folder's name, then for each member a newline, its
  // path, NUL, its size, NUL and its digest.
  std::string text = "hashme";
  for (const auto& member : member_paths(s)) {
    // Member paths start with the folder's name, so below src they lead back to the original
    // files.
    const fs::path file = src(member);
    text += "\n" + member + std::string(1, '\0') + std::to_string(fs::file_size(file)) + std::string(1, '\0') +
            sha256sum(file);
  }
  const auto listing = scratch.file("listing", text);
  EXPECT_EQ(s.content_hash, "sha256:" + sha256sum(listing));
  EXPECT_EQ(s.size, 8u);
}

// Five sources hold three distinct contents. A folder's name goes into its hash, so tree2 is
// stored apart from tree even with the same member.
TEST_F(BatchTest, EachContentIsStoredOncePerSession) {
  const auto a = scratch.file("src/a.txt", "same bytes");
  const auto b = scratch.file("src/b.txt", "same bytes");
  scratch.file("src/one/tree/x.txt", "x");
  scratch.file("src/two/tree/x.txt", "x");
  scratch.file("src/tree2/x.txt", "x");

  Batch first = begin();
  add(first, {a, b, src("one/tree"), src("two/tree"), src("tree2")});
  auto done = commit(std::move(first));
  ASSERT_EQ(done.records.size(), 5u);
  const auto& r = done.records;
  EXPECT_EQ(r[1].path, r[0].path) << "same file, other name: one copy";
  EXPECT_EQ(r[1].name, "b.txt");
  EXPECT_NE(r[1].id, r[0].id);
  EXPECT_EQ(r[3].path, r[2].path) << "same tree, same name";
  EXPECT_NE(r[4].path, r[2].path) << "same tree, other name";
  EXPECT_NE(r[4].content_hash, r[2].content_hash);
  // Only records that brought a new copy appear; the second and fourth point to the storage of the
  // first and third.
  EXPECT_EQ(done.created, (Lines{r[0].id, r[2].id, r[4].id}));
  EXPECT_EQ(names_in(session_dir()).size(), 3u);

  const auto c = scratch.file("src/c.txt", "same bytes");
  Batch later = begin();
  add(later, {c});
  // The earlier records are passed in as existing, which is how the commit learns of copies
  // already in the session.
  auto again = commit(std::move(later), done.records);
  ASSERT_EQ(again.records.size(), 1u);
  EXPECT_EQ(again.records[0].path, r[0].path) << "an earlier action's copy is reused";
  EXPECT_EQ(again.records[0].name, "c.txt");
  EXPECT_TRUE(again.created.empty());
  EXPECT_EQ(names_in(session_dir()).size(), 3u);
  EXPECT_TRUE(names_in(store.staging_dir()).empty());
}

// Fails the commit at two points: before anything is moved, and after the first of two copies has
// been moved.
TEST_F(BatchTest, AFailedCommitLeavesNoBatchFolder) {
  const auto a = scratch.file("src/a.txt", "a");
  const auto b = scratch.file("src/b.txt", "b");

  // A plain file where the session folder belongs makes its creation fail with EEXIST (17).
  scratch.file("data/attachments/chat_1", "in the way");
  Batch blocked = begin();
  add(blocked, {a});
  auto no_folder = std::move(blocked).commit({}, "t");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "I/O error at " + session_dir().string() + ": File exists (os error 17)");
  EXPECT_TRUE(names_in(store.staging_dir()).empty());
  fs::remove(session_dir());

  Batch batch = begin();
  add(batch, {a, b});
  const std::string first = batch.staged()[0].id, second = batch.staged()[1].id;
  // A non-empty folder already under the second id blocks that move with ENOTEMPTY (39), after the
  // first copy went through.
  scratch.file(fmt::format("data/attachments/chat_1/{}/taken", second), "");
  auto half = std::move(batch).commit({}, "t");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "I/O error at " + (session_dir() / second).string() +
                                        ": Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(session_dir() / first / "a.txt")) << "moved copies stay for the orphan sweep";
  EXPECT_TRUE(names_in(store.staging_dir()).empty());
}

TEST_F(BatchTest, ADroppedBatchLeavesNothing) {
  const auto a = scratch.file("src/a.txt", "a");
  scratch.file("src/d/x", "x");
  {
    Batch batch = begin();
    add(batch, {a, src("d")});
    // Both objects are destroyed at the end of the scope, so the move must hand over the folder
    // and leave the source with nothing to delete.
    Batch moved = std::move(batch);
    EXPECT_EQ(names_in(moved.batch_dir()).size(), 2u);
  }
  EXPECT_TRUE(names_in(store.staging_dir()).empty());
  // Staging alone does not create the session folder.
  EXPECT_FALSE(fs::exists(session_dir()));
}

}  // namespace
}  // namespace veltrani::store::attachstore
