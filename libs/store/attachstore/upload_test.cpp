/*
 * Drives upload parts through a batch, from the first begin call to the stored records, and checks
 * names, sizes, hashes, skip lists and what is left on disk. A part stays open after its last
 * chunk and is settled by the next begin, by upload_end or by commit, so tests that read a batch's
 * final counters or staged entries call upload_end first. Single files are staged as they end,
 * while folder members gather per folder and become one record only at commit. The fixture
 * supplies a scratch store with predictable ids and a fixed clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/attachstore/batch.h"
#include "store/attachstore/testing/test_support.h"

namespace veltrani::store::attachstore {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file;
using testing::skips;
using Lines = std::vector<std::string>;

// The helpers leave their part open, so a refusal decided at the end of a part shows up only after
// the next call. ASSERT in a helper returns from that helper alone, and the test body carries on
// after the failure.
class UploadTest : public testing::StoreTest {
 protected:
  // One part: its begin, then its bytes in pieces of `piece` bytes.
  void file(Batch& b, std::string_view name, std::string_view bytes, std::optional<std::string_view> type = {},
            std::size_t piece = 7) {
    ASSERT_TRUE(b.upload_begin(name, type));
    feed(b, bytes, piece);
  }
  void member(Batch& b, std::string_view path, std::string_view bytes, std::size_t piece = 7) {
    auto ok = b.upload_begin_member(path, std::nullopt);
    ASSERT_TRUE(ok) << path << ": " << (ok ? "" : ok.error().message());
    feed(b, bytes, piece);
  }
  // Empty `bytes` makes no chunk call at all, so an empty part can be refused only by the checks
  // in start_part and upload_end. `piece` must be above zero or the loop would not advance.
  void feed(Batch& b, std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) ASSERT_TRUE(b.upload_chunk(bytes.substr(at, piece)));
  }
  static Lines previews(const Attachment& a) {
    Lines out;
    for (const auto& t : a.preview) out.push_back(fmt::format("{} {}", t.path, t.size));
    return out;
  }
};

// Records come out with single files first, then folders in the order their first member arrived:
// "report" is begun before the single file yet lands at index 1, and "pics" at 2.
TEST_F(UploadTest, MembersGatherIntoFoldersByTheirFirstComponent) {
  Batch batch = begin();
  member(batch, "report/y.txt", "yy");
  file(batch, "../single?.txt", "one");
  member(batch, "pics/a.png", "\x89PNG....");
  member(batch, "report/data/x.csv", "1,2\n");
  member(batch, "report/A.txt", "a");
  auto done = commit(std::move(batch));

  ASSERT_EQ(done.records.size(), 3u);
  const auto& single = done.records[0];
  EXPECT_EQ(single.name, "single_.txt");
  EXPECT_EQ(single.kind, AttachmentKind::File);
  EXPECT_EQ(read_file(session_dir() / single.path), "one");

  const auto& report = done.records[1];
  EXPECT_EQ(report.name, "report");
  EXPECT_EQ(report.kind, AttachmentKind::Folder);
  EXPECT_EQ(report.path, report.id + "/report");
  EXPECT_EQ(report.file_count, 3u);
  // 2 bytes of y.txt, 4 of x.csv and 1 of A.txt.
  EXPECT_EQ(report.size, 7u);
  EXPECT_EQ(report.mime, std::nullopt);
  EXPECT_EQ(previews(report), (Lines{"report/A.txt 1", "report/data/x.csv 4", "report/y.txt 2"}));
  EXPECT_EQ(read_file(session_dir() / report.path / "data/x.csv"), "1,2\n");
  EXPECT_EQ(done.records[2].name, "pics");
  EXPECT_TRUE(names_in(store.staging_dir()).empty()) << "no part or batch folder is left";
}

TEST_F(UploadTest, RefusedMemberPathsEndTheActionWithTheirQuotedPath) {
  Batch batch = begin();
  for (std::string path : {"x.csv", "/report/x.csv", "report//x.csv", "report/./x.csv", "report/../x.csv",
                           "c:report/x.csv", "report\\x.csv"}) {
    auto got = batch.upload_begin_member(path, std::nullopt);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "bad relative path " + core::utf8::debug_quoted(path));
  }
  EXPECT_EQ(batch.upload_begin_member("a\"b\\c\n", std::nullopt).error().message(),
            "bad relative path \"a\\\"b\\\\c\\n\"");
  // The path is checked before an id is drawn or a folder made, so a bad one leaves the batch
  // folder empty.
  EXPECT_TRUE(names_in(batch.batch_dir()).empty());
}

TEST_F(UploadTest, RefusedMembersLeaveNoFolderBehind) {
  // The caps are 4 bytes a file, 100 bytes in all and 1 file. a.txt uses up the file count, so the
  // twenty later members get their Cap verdict in start_part, before a byte arrives. Their
  // sub-folders would be made only by end_member after acceptance, hence only "kept" is on disk.
  Batch batch = begin(AttachCaps{4, 100, 1});
  member(batch, "f/kept/a.txt", "a");
  for (int i = 0; i < 10; ++i) member(batch, fmt::format("f/big{}/deep/x.bin", i), "too long");
  for (int i = 0; i < 10; ++i) member(batch, fmt::format("f/late{}/deep/y.txt", i), "y");
  auto done = commit(std::move(batch));
  ASSERT_EQ(done.records.size(), 1u);
  const auto& f = done.records[0];
  EXPECT_EQ(f.skipped.size(), 20u);
  Lines stored;
  const fs::path root = session_dir() / f.path;
  for (const auto& e : fs::recursive_directory_iterator(root)) stored.push_back(e.path().lexically_relative(root));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (Lines{"kept", "kept/a.txt"}));
}

TEST_F(UploadTest, AMemberPathPastThePathLimitIsABadPath) {
  Batch batch = begin();
  // The loop stops at 4098 bytes and "x.txt" brings the path to 4103.
  std::string deep = "f/";
  while (deep.size() <= 4096) deep += "d/";
  deep += "x.txt";
  auto got = batch.upload_begin_member(deep, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bad relative path " + core::utf8::debug_quoted(deep));
  EXPECT_TRUE(names_in(batch.batch_dir()).empty());
}

TEST_F(UploadTest, JunkAndHiddenMembersAreRecordedOnceAndStoreNothing) {
  Batch batch = begin();
  // The components after the first are checked from the left and the first match ends the search.
  // ".git" is recorded as the folder "pics/.git", and HEAD then finds that path already in
  // `reported` and adds nothing.
  member(batch, "pics/.git/config", "c");
  member(batch, "pics/.git/HEAD", "h");
  member(batch, "pics/.DS_Store", "d");
  member(batch, "pics/.notes/a.txt", "a");
  member(batch, "pics/.notes/b.txt", "b");
  member(batch, "pics/node_modules/.bin/x", "x");  // junk before hidden
  member(batch, "pics/ok.txt", "ok");
  auto done = commit(std::move(batch));
  ASSERT_EQ(done.records.size(), 1u);
  const auto& pics = done.records[0];
  EXPECT_EQ(skips(pics.skipped), (Lines{"pics/.git junk", "pics/.DS_Store junk", "pics/.notes hidden",
                                        "pics/node_modules junk"}));
  EXPECT_EQ(previews(pics), (Lines{"pics/ok.txt 2"}));
  EXPECT_EQ(pics.size, 2u);
  Lines on_disk;
  // Here member_path is relative to the stored folder, whereas preview and skip paths begin with
  // the folder's name.
  for (const auto& f : store.files(kSession, pics)) on_disk.push_back(f.member_path);
  EXPECT_EQ(on_disk, (Lines{"ok.txt"}));
}

TEST_F(UploadTest, ARepeatedMemberKeepsWhatIsStored) {
  Batch twice = begin();
  member(twice, "f/a.txt", "first");
  member(twice, "f/a.txt", "second!");
  ASSERT_TRUE(twice.upload_end());
  // end_member takes the earlier entry's 5 bytes and its count off before adding the new 7, so the
  // totals are 1 file and 7 bytes, not 2 and 12.
  EXPECT_EQ(twice.file_count(), 1u);
  EXPECT_EQ(twice.total_bytes(), 7u);
  auto both = commit(std::move(twice));

  Batch once = begin({}, "chat_2");
  member(once, "f/a.txt", "second!");
  auto single = commit(std::move(once));
  EXPECT_EQ(both.records.at(0).content_hash, single.records.at(0).content_hash);
  EXPECT_EQ(both.records[0].size, 7u);
  EXPECT_EQ(read_file(session_dir() / both.records[0].path / "a.txt"), "second!");

  // A second part refused for its size leaves the first one whole.
  Batch refused = begin(AttachCaps{6, 100, 10});
  member(refused, "f/a.txt", "first");
  // The first copy still counts while its repeat arrives, so the file cap must leave room for
  // both: with a cap of 1 this part would be refused as "cap" instead of "too_large".
  member(refused, "f/a.txt", "far too long");
  auto kept = commit(std::move(refused));
  const auto& f = kept.records.at(0);
  EXPECT_EQ(skips(f.skipped), (Lines{"f/a.txt too_large"}));
  EXPECT_EQ(previews(f), (Lines{"f/a.txt 5"}));
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(read_file(session_dir() / f.path / "a.txt"), "first");
}

TEST_F(UploadTest, APartOverTheFileCapIsDroppedWithoutSettingTheActionCap) {
  Batch batch = begin();
  const std::string mib(1 << 20, 'z');
  ASSERT_TRUE(batch.upload_begin("big.bin", std::nullopt));
  // 100 pieces of 1 MiB make 104857600 bytes, exactly the default file cap. The comparison is
  // strict, so this much passes and the "!" after it tips the part over.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(batch.upload_chunk(mib));
  ASSERT_TRUE(batch.upload_chunk("!"));
  ASSERT_TRUE(batch.upload_end());
  EXPECT_EQ(skips(batch.skipped()), (Lines{"big.bin too_large"}));
  EXPECT_FALSE(batch.cap_hit());
  EXPECT_TRUE(names_in(batch.batch_dir()).empty()) << "its staged file is gone";
  file(batch, "next.txt", "n");
  ASSERT_TRUE(batch.upload_end());
  EXPECT_EQ(batch.staged().size(), 1u);

  Batch exact = begin();
  ASSERT_TRUE(exact.upload_begin("exact.bin", std::nullopt));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(exact.upload_chunk(mib));
  ASSERT_TRUE(exact.upload_end());
  ASSERT_EQ(exact.staged().size(), 1u);
  EXPECT_EQ(exact.staged()[0].size, 104857600u);
}

TEST_F(UploadTest, AfterTheActionCapEveryPartIsRefusedEvenAnEmptyOne) {
  Batch batch = begin();
  for (int i = 0; i < 2000; ++i) file(batch, fmt::format("e{}.txt", i), "");
  // The last of the 2000 parts is still open here, so 1999 are counted. Beginning empty.txt
  // settles it, and 2000 + 1 is then over the cap.
  EXPECT_FALSE(batch.cap_hit());
  file(batch, "empty.txt", "");
  member(batch, "f/empty.txt", "");
  file(batch, "small.txt", "s");
  ASSERT_TRUE(batch.upload_end());
  EXPECT_TRUE(batch.cap_hit());
  EXPECT_EQ(batch.file_count(), 2000u);
  auto top = batch.take_skipped();
  // The refused member is missing here because it goes to the skip list of its folder "f".
  EXPECT_EQ(skips(top), (Lines{"empty.txt cap", "small.txt cap"}));

  Batch bytes = begin(AttachCaps{100, 10, 100});
  file(bytes, "a.txt", "123456");
  file(bytes, "b.txt", "123456");  // 12 bytes in all
  // Once b.txt is settled as "cap", cap_hit stays set and refuses c.txt too, though 6 + 0 bytes
  // would fit under 10.
  file(bytes, "c.txt", "");
  ASSERT_TRUE(bytes.upload_end());
  EXPECT_EQ(skips(bytes.skipped()), (Lines{"b.txt cap", "c.txt cap"}));
  auto done = commit(std::move(bytes));
  ASSERT_EQ(done.records.size(), 1u);
  EXPECT_EQ(names_in(session_dir()), (Lines{done.records[0].id}));
}

TEST_F(UploadTest, TheTopLevelSkipListKeepsItsFirstThousand) {
  // A file cap of 0 refuses each one-byte part as too large. Refused parts are not counted, so the
  // cap of 2000 files never comes into play.
  Batch batch = begin(AttachCaps{0, 100, 2000});
  for (int i = 0; i < 1200; ++i) file(batch, fmt::format("f{}.txt", i), "x");
  ASSERT_TRUE(batch.upload_end());
  const auto top = skips(batch.skipped());
  ASSERT_EQ(top.size(), 1000u);
  EXPECT_EQ(top.front(), "f0.txt too_large");
  EXPECT_EQ(top.back(), "f999.txt too_large");
  EXPECT_TRUE(names_in(batch.batch_dir()).empty());
}

// A type known from the name wins, as data.csv shows. The declared type is a fallback, and
// octet-stream or an unusable declaration leaves the type unset.
TEST_F(UploadTest, MimeTypesFromTheNameThenTheNormalisedDeclaration) {
  Batch batch = begin();
  file(batch, "data.bin", "x", "application/octet-stream");
  file(batch, "data.csv", "x", "text/html");
  file(batch, "x.bin", "<b>", "Text/Html; charset=utf-8");
  file(batch, "y.bin", "<b>", " TEXT/HTML ");
  file(batch, "z.bin", "x", "not a type");
  file(batch, "w.bin", "x", "");
  file(batch, "v.bin", "x");
  ASSERT_TRUE(batch.upload_end());
  std::vector<std::optional<std::string>> mimes;
  for (const auto& s : batch.staged()) mimes.push_back(s.mime);
  EXPECT_EQ(mimes, (std::vector<std::optional<std::string>>{std::nullopt, "text/csv", "text/html", "text/html",
                                                           std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(UploadTest, TheHeadIsTheFirstBytesWhateverTheirPieces) {
  Batch batch = begin();
  // The NUL is at offset 8192, in a last piece of 193 bytes. upload_chunk has to trim that piece
  // for the head, while the hash still covers all 8193 bytes.
  std::string late_nul = std::string(8192, 'a') + std::string(1, '\0');
  file(batch, "late.bin", late_nul, std::nullopt, 1000);
  file(batch, "photo.dat", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt, 1);
  // No chunk arrives, so the head is empty and the Pdf result rests on the name.
  file(batch, "empty.pdf", "");
  ASSERT_TRUE(batch.upload_end());
  ASSERT_EQ(batch.staged().size(), 3u);
  EXPECT_EQ(batch.staged()[0].read_as, ReadAs::Text);
  EXPECT_EQ(batch.staged()[1].read_as, ReadAs::Image);
  EXPECT_EQ(batch.staged()[2].read_as, ReadAs::Pdf);
  EXPECT_EQ(batch.staged()[0].content_hash, "sha256:" + testing::sha256sum(scratch.file("late", late_nul)));
}

TEST_F(UploadTest, LongNamesFitTheFileSystem) {
  Batch batch = begin();
  std::string cjk;
  // Each character takes 3 bytes in UTF-8, so the name is 450 bytes long before it is cut.
  for (int i = 0; i < 150; ++i) cjk += "\u6f22";
  file(batch, cjk + ".txt", "x");
  file(batch, std::string(200, 'n') + ".pdf", "%PDF-");
  member(batch, cjk + "/" + cjk, "y");
  auto done = commit(std::move(batch));
  ASSERT_EQ(done.records.size(), 3u);
  for (const auto& r : done.records) {
    EXPECT_LE(r.name.size(), 240u);
    EXPECT_FALSE(store.files(kSession, r).empty()) << r.name;
  }
  // 204 characters are cut to 150, and the extension survives because the stem gives way: 146 + 4.
  EXPECT_EQ(done.records[1].name, std::string(146, 'n') + ".pdf");
}

TEST_F(UploadTest, TheSameTreeByPathOrByUploadHasOneHash) {
  scratch.file("src/Tree/b.txt", "bee");
  scratch.file("src/Tree/a/z.txt", "zed");
  scratch.file("src/Tree/a/Y.txt", "why");
  scratch.file("src/Tree/C.txt", "sea");
  Batch by_path = begin();
  add(by_path, {src("Tree")});
  Batch by_upload = begin({}, "chat_2");
  member(by_upload, "Tree/C.txt", "sea");
  member(by_upload, "Tree/a/z.txt", "zed");
  member(by_upload, "Tree/b.txt", "bee");
  member(by_upload, "Tree/a/Y.txt", "why");
  ASSERT_TRUE(by_upload.upload_end());
  auto uploaded = commit(std::move(by_upload));
  ASSERT_EQ(uploaded.records.size(), 1u);
  // An uploaded folder is hashed in finish_folders, so its hash is read after commit, while the
  // folder added by path is already staged.
  EXPECT_EQ(uploaded.records[0].content_hash, by_path.staged().at(0).content_hash);
  // Sorting compares lower-cased components, which puts C.txt after b.txt; plain byte order would
  // put it first.
  EXPECT_EQ(previews(uploaded.records[0]), (Lines{"Tree/a/Y.txt 3", "Tree/a/z.txt 3", "Tree/b.txt 3", "Tree/C.txt 3"}));
}

TEST_F(UploadTest, ChunksWithoutAPartAndEndsWithoutOneDoNothing) {
  Batch batch = begin();
  EXPECT_TRUE(batch.upload_chunk("stray"));
  EXPECT_TRUE(batch.upload_end());
  EXPECT_TRUE(batch.upload_end());
  // A skipped member opens no part, so upload_chunk finds none and drops the bytes without an
  // error. A caller can therefore send them without asking whether the member was taken.
  member(batch, "pics/.git/config", "after a skipped member its bytes are dropped");
  EXPECT_TRUE(batch.upload_end());
  EXPECT_EQ(batch.file_count(), 0u);
  EXPECT_EQ(batch.total_bytes(), 0u);
}

}  // namespace
}  // namespace veltrani::store::attachstore
