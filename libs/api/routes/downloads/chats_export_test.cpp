/*
 * Checks the download of a chat as Markdown, or as a zip when files it sent can still be read from
 * disk. Most tests put a session record and stored files in place, call `start()`, then request
 * `/api/chats/<id>/markdown` and inspect the reply. Others skip HTTP and drive the steps
 * themselves: `attachment_files` lists what a record refers to, `plan_archive` fixes the entries,
 * and `send_archive` hands the bytes to a sink piece by piece. That lets them measure memory, hold
 * a thread or alter a file between two steps. The record and the disk must agree on paths, since a
 * row's `path` is looked up below the session's attachment folder.
 */
#include "api/routes/chats_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "documents/zip/testing/peers.h"
#include "api/state.h"
#include "api/testing/chats_fixture.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

namespace fs = std::filesystem;

// A session whose learner message sent `attachments` (a JSON array).
std::string session(std::string_view id, std::string_view title, std::string_view attachments = "[]") {
  // The message names a1, a2 and a3 whatever `attachments` holds, so sessions with fewer rows also
  // cover ids that match no row. The arguments are spliced in unescaped: a quote or backslash in a
  // title would break the JSON.
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
         R"(","updatedAt":"2024-01-01T00:00:00.000Z","attachments":)" + std::string(attachments) +
         R"(,"messages":[{"role":"user","id":"u1","content":"Read this.","attachmentIds":["a1","a2","a3"]},)"
         R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Osmosis moves water."}]}]})";
}

// The size is 3 whatever is stored, so archives that come out right show that the length is taken
// from the disk and not from the row.
std::string file_row(std::string_view id, std::string_view name, std::string_view path) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":"file","path":")" +
         std::string(path) + R"(","size":3,"sent":true,"createdAt":"2024-01-01T00:00:00.000Z"})";
}

std::string folder_row(std::string_view id, std::string_view name, std::string_view path) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":"folder","path":")" +
         std::string(path) + R"(","size":3,"fileCount":2,"sent":true,"createdAt":"2024-01-01T00:00:00.000Z"})";
}

rt::Task<bool> taken() { co_return true; }

// Reads `size` bytes from the last to the first, so the lowest address ends up as the lowest byte:
// 0A 00 gives 0, then 10. At most 4 bytes fit the result, and `at` throws past the end instead of
// reading on.
std::uint32_t le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Gives the index of the first header of that exact name, or the header count when there is none.
// An absent header thus sorts after every present one, so an order check needs a value check
// beside it.
std::size_t position(const testing::Reply& r, std::string_view name) {
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (r.headers[i].first == name) return i;
  }
  return r.headers.size();
}

class MarkdownDownload : public testing::ChatsFixture {
 protected:
  // Takes the same relative path as a row's `path`. Calling it again for one path replaces the
  // contents, which the tests of changing files depend on.
  void store_file(std::string_view session_id, std::string_view path, std::string_view bytes) {
    testing::write_file(data.path() / "attachments" / std::string(session_id) / std::string(path), bytes);
  }

  // The archive's names and contents as unzip unpacks them, in its order.
  std::vector<std::pair<std::string, std::string>> unpacked(const std::string& zip) {
    documents::zip::testing::TempDir dir;
    documents::zip::testing::write_file(dir.path() / "out.zip", zip);
    // `-Z1` prints one name per line in archive order and `-q` keeps the extraction silent, so the
    // output holds nothing but names. A nonzero status means that the listing or the unpacking
    // failed.
    auto [listed, names] = documents::zip::testing::run_in(dir.path(), "unzip -Z1 out.zip && unzip -q out.zip -d files");
    // An ASSERT cannot be used here, because it returns without a value and this method returns
    // one.
    EXPECT_EQ(listed, 0) << names;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(names);
    for (std::string name; std::getline(lines, name) && !name.empty();) {
      out.emplace_back(name, documents::zip::testing::read_file(dir.path() / "files" / name));
    }
    return out;
  }
};

TEST_F(MarkdownDownload, WithoutSentFilesIsTheMarkdownAlone) {
  // Each run of other characters becomes one hyphen and none is left at the end, so "Cell Biology:
  // Week 3!" gives cell-biology-week-3. The second title has no letter or digit to keep, and its
  // file name falls back to "session".
  put_session("chat_a", session("chat_a", "Cell Biology: Week 3!"));
  put_session("chat_b", session("chat_b", " ?! "));
  start();
  auto r = send("GET", "/api/chats/chat_a/markdown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"cell-biology-week-3.md\"");
  EXPECT_TRUE(r.body.starts_with("# Cell Biology: Week 3!\n")) << r.body;
  EXPECT_NE(r.body.find("Osmosis moves water."), std::string::npos) << r.body;
  EXPECT_EQ(send("GET", "/api/chats/chat_b/markdown").header("content-disposition"),
            "attachment; filename=\"session.md\"");
}

TEST_F(MarkdownDownload, SentFilesComeAfterTheMarkdownInTheirOrder) {
  VELTRANI_REQUIRE_PEER(documents::zip::testing::have("unzip"), "unzip");
  // a1 and a3 are one stored copy sent twice: packed once.
  put_session("chat_z",
              session("chat_z", "Osmosis",
                      "[" + file_row("a1", "notes.pdf", "s1/notes.pdf") + "," + folder_row("a2", "lab", "s2/lab") +
                          "," + file_row("a3", "notes.pdf", "s1/notes.pdf") + "]"));
  store_file("chat_z", "s1/notes.pdf", "%PDF-1.4 notes");
  // Stored before a/one.md but expected after it, so the order inside a folder cannot simply be
  // that of creation.
  store_file("chat_z", "s2/lab/b.txt", "bravo");
  store_file("chat_z", "s2/lab/a/one.md", "# one");
  start();
  auto r = send("GET", "/api/chats/chat_z/markdown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_LT(position(r, "content-type"), position(r, "content-disposition"));
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"osmosis.zip\"");
  auto files = unpacked(r.body);
  // The Markdown, one copy of notes.pdf for the two rows, and the folder's two files: 1 + 1 + 2 =
  // 4.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].first, "session.md");
  EXPECT_TRUE(files[0].second.starts_with("# Osmosis\n")) << files[0].second;
  EXPECT_NE(files[0].second.find("attachments/notes.pdf"), std::string::npos) << files[0].second;
  const std::vector<std::pair<std::string, std::string>> rest = {
      {"attachments/notes.pdf", "%PDF-1.4 notes"}, {"attachments/lab/a/one.md", "# one"}, {"attachments/lab/b.txt", "bravo"}};
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(files[i + 1], rest[i]) << i;
}

// Three stored files of 2 MB: the archive goes out a piece at a time, each
// file read as it is sent, so the download never holds a whole file; its
// bytes are those of the archive built whole.
TEST_F(MarkdownDownload, TheArchiveIsSentAPieceAtATime) {
  put_session("chat_m",
              session("chat_m", "Big", "[" + file_row("a1", "one.bin", "s1/one.bin") + "," +
                                           file_row("a2", "two.bin", "s2/two.bin") + "," +
                                           file_row("a3", "three.bin", "s3/three.bin") + "]"));
  const std::size_t kFile = 2 << 20;
  // This Markdown only stands in for the real one while the archive is sent directly; the HTTP
  // part below replaces it with what the server wrote.
  std::vector<documents::zip::Entry> want = {{"session.md", "# Big\n"}};
  for (const auto& [path, name, fill] : {std::tuple{"s1/one.bin", "one.bin", 'a'}, std::tuple{"s2/two.bin", "two.bin", 'b'},
                                         std::tuple{"s3/three.bin", "three.bin", 'c'}}) {
    std::string bytes(kFile, fill);
    // Marks spread through the fill make a shifted or repeated piece show up. In a plain run of
    // one letter, bytes from the wrong offset would compare equal. The mark is the low byte of its
    // offset, so neighbours differ: 4093 gives FD, 8186 gives FA.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i);
    store_file("chat_m", path, bytes);
    want.push_back({std::string("attachments/") + name, std::move(bytes)});
  }
  start();
  auto loaded = state().chats->load("chat_m");
  ASSERT_TRUE(loaded && loaded->loaded());
  auto files = rt.block_on(chats::attachment_files(served->shared_state(), *loaded->loaded()));
  ASSERT_EQ(files.size(), 3u);
  auto planned = chats::plan_archive({want[0]}, std::move(files));
  ASSERT_TRUE(planned) << planned.error().message();
  auto archive = std::make_shared<const chats::Archive>(std::move(*planned));
  // Built before the baseline is taken, so that neither this copy nor `want`, several megabytes
  // each, counts towards the peak.
  const std::string whole = documents::zip::write(want).value();

  std::size_t offset = 0, largest = 0;
  bool same = true;
  const std::int64_t baseline = testing::heap_in_use();
  std::int64_t peak = 0;
  chats::Sink sink = [&](std::string piece) {
    peak = std::max(peak, testing::heap_in_use() - baseline);
    largest = std::max(largest, piece.size());
    // Once a piece differs, `same` stays false and the comparison is skipped. This also covers
    // sending too much: the piece that overruns `whole` already differs, so `compare` is not
    // called with an offset past the end, where it would throw.
    same = same && whole.compare(offset, piece.size(), piece) == 0;
    offset += piece.size();
    return taken();
  };
  EXPECT_TRUE(rt.block_on(chats::send_archive(archive, sink)));
  EXPECT_TRUE(same);
  // Matching pieces alone would also pass for an archive that stops early; the total rules that
  // out.
  EXPECT_EQ(offset, whole.size());
  EXPECT_LE(largest, std::size_t{64} << 10);
  // The bound is 1 MiB and each file has 2 MiB, so holding even one file whole would fail.
  EXPECT_LT(peak, std::int64_t{1} << 20) << "bytes held beyond the start while sending";

  // Over HTTP, the same archive with the session's own Markdown.
  auto r = send("GET", "/api/chats/chat_m/markdown");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/zip");
  ASSERT_GT(r.body.size(), 30u);
  // A local header has 30 fixed bytes, with the data's size at 18 and the name's length at 26. For
  // "session.md" the text starts at 30 + 10 = 40. This relies on the first entry being stored
  // uncompressed and without an extra field.
  want[0].bytes = r.body.substr(30 + le(r.body, 26, 2), le(r.body, 18, 4));
  EXPECT_TRUE(want[0].bytes.starts_with("# Big\n")) << want[0].bytes;
  EXPECT_TRUE(r.body == documents::zip::write(want).value());
}

// A stored folder is walked on the blocking pool, never on a task thread:
// with the pool's one thread held, the walk waits, and a file added in the
// meantime is found. On a runtime of one task thread, a task spawned after
// the listing runs only once the listing has given up its thread.
TEST_F(MarkdownDownload, AFoldersWalkWaitsForTheBlockingPool) {
  put_session("chat_w", session("chat_w", "W", "[" + folder_row("a1", "lab", "s1/lab") + "]"));
  store_file("chat_w", "s1/lab/one.txt", "one");
  start();
  auto loaded = state().chats->load("chat_w");
  ASSERT_TRUE(loaded && loaded->loaded());
  // `list` takes the record by reference and its coroutine keeps that reference across the
  // suspension, so the record must outlive the task.
  const store::SessionRecord record = *loaded->loaded();

  rt::Runtime solo{1, 1};
  std::promise<void> opening;
  std::shared_future<void> open = opening.get_future().share();
  // Occupies the only blocking thread until `opening` is set. The lambda holds its own copy of the
  // shared future.
  rt::post_blocking(solo.blocking_executor(), [open] { open.wait(); });
  std::promise<std::vector<chats::PackedFile>> listed;
  // State comes in as parameters and not as captures: a coroutine's frame keeps its parameters,
  // while captures stay in the lambda object.
  auto list = [](std::shared_ptr<AppState> state, const store::SessionRecord& record,
                 std::promise<std::vector<chats::PackedFile>>& out) -> rt::Task<void> {
    auto files = co_await chats::attachment_files(std::move(state), record);
    out.set_value(std::move(files));
  };
  solo.spawn(list(served->shared_state(), record, listed));
  std::promise<void> yielded;
  auto after = [](std::promise<void>& done) -> rt::Task<void> {
    done.set_value();
    co_return;
  };
  solo.spawn(after(yielded));
  // Returns only after the second task has run on the single task thread, hence after the listing
  // has suspended. A walk done on that thread would be over by now and would miss two.txt.
  yielded.get_future().wait();

  // The file must be written before the pool is released; the other way round, the walk would race
  // with the write.
  store_file("chat_w", "s1/lab/two.txt", "two");
  opening.set_value();
  auto files = listed.get_future().get();
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"attachments/lab/one.txt", "attachments/lab/two.txt"}));
}

// A file that changes between its first reading and its sending cuts the
// archive short rather than send bytes its header does not describe.
TEST_F(MarkdownDownload, AFileChangedWhileSentCutsTheArchive) {
  put_session("chat_k", session("chat_k", "K", "[" + file_row("a1", "one.txt", "s1/one.txt") + "]"));
  store_file("chat_k", "s1/one.txt", "first");
  start();
  auto loaded = state().chats->load("chat_k");
  ASSERT_TRUE(loaded && loaded->loaded());
  auto files = rt.block_on(chats::attachment_files(served->shared_state(), *loaded->loaded()));
  ASSERT_EQ(files.size(), 1u);
  auto planned = chats::plan_archive({}, std::move(files));
  ASSERT_TRUE(planned);
  auto archive = std::make_shared<const chats::Archive>(std::move(*planned));
  // The plan was made from "first". The cases are the same length with other bytes, one byte
  // shorter, longer with the old text as its start, and empty; the first shows that comparing
  // lengths would not be enough. One archive serves all rounds, as each sending reads the file
  // again.
  for (std::string_view now : {"FIRST", "firs", "first and more", ""}) {
    store_file("chat_k", "s1/one.txt", now);
    std::string sent;
    chats::Sink sink = [&](std::string piece) {
      sent += piece;
      return taken();
    };
    EXPECT_FALSE(rt.block_on(chats::send_archive(archive, sink))) << now;
    // These four bytes open a record of the zip's central directory, which follows the last entry.
    EXPECT_EQ(sent.find("PK\x01\x02"), std::string::npos) << "no directory after a changed file: " << now;
  }
  // The last case is a file that can no longer be opened at all.
  fs::remove(data.path() / "attachments" / "chat_k" / "s1" / "one.txt");
  chats::Sink ignore = [](std::string) { return taken(); };
  EXPECT_FALSE(rt.block_on(chats::send_archive(archive, ignore)));
}

// A file that disappears while the archive is under way leaves it without
// its later entries and its directory: the client must see a broken
// transfer (no last chunk), never a finished download. A download whose
// files stay put ends as every chunked answer does.
TEST_F(MarkdownDownload, ADownloadWhoseFileDisappearsReachesTheClientIncomplete) {
  put_session("chat_d", session("chat_d", "D",
                                "[" + file_row("a1", "big.bin", "s1/big.bin") + "," +
                                    file_row("a2", "small.txt", "s2/small.txt") + "]"));
  // Larger than what the socket buffers and the body's queue hold together,
  // so that the sending waits for the client inside the first file.
  store_file("chat_d", "s1/big.bin", std::string(std::size_t{24} << 20, 'b'));
  store_file("chat_d", "s2/small.txt", "small");
  start();
  const std::string get = testing::encode({"GET", "/api/chats/chat_d/markdown", {{"authorization", served->bearer()}}, {}});

  // The complete download has to come first, because the second half of the test deletes one of
  // the files.
  testing::Connection whole(served->port());
  ASSERT_TRUE(whole.send(get));
  EXPECT_TRUE(whole.read_to_close(std::chrono::seconds(60)));
  EXPECT_TRUE(whole.received().ends_with("\r\n0\r\n\r\n")) << "a finished download ends with the last chunk";
  auto complete = testing::parse_reply(whole.received());
  EXPECT_NE(complete.body.find("PK\x05\x06"), std::string::npos) << "the archive's end record";

  testing::Connection broken(served->port());
  ASSERT_TRUE(broken.send(get));
  // Seeing the fill proves that the 200 status and part of the first file are already out, so the
  // server can no longer answer with an error. The client then stops reading, which holds the
  // sender before the second file while it is deleted.
  ASSERT_NE(broken.read_until("bbbbbbbb").find("200 OK"), std::string::npos);
  fs::remove_all(data.path() / "attachments" / "chat_d" / "s2");
  EXPECT_TRUE(broken.read_to_close(std::chrono::seconds(60))) << "the connection ends";
  const std::string& raw = broken.received();
  EXPECT_GT(raw.size(), std::size_t{24} << 20) << "the first file went out whole";
  // Looks for a shorter ending than the check of the whole download, without the line break before
  // the zero, so it rejects more.
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << "no last chunk after a file that broke off";
  EXPECT_EQ(raw.find("PK\x01\x02"), std::string::npos) << "no directory";
}

TEST_F(MarkdownDownload, AVanishedFileFallsBackToTheMarkdown) {
  // The row has no stored file behind it from the start. Nothing has been sent when this is
  // noticed, so a complete Markdown answer is still possible, unlike a loss in mid-transfer.
  put_session("chat_v", session("chat_v", "Gone", "[" + file_row("a1", "notes.pdf", "s1/notes.pdf") + "]"));
  start();
  auto r = send("GET", "/api/chats/chat_v/markdown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"gone.md\"");
}

TEST_F(MarkdownDownload, UnknownAndUnsafeIdsAreNotFound) {
  start();
  // An id that no session has, one with a dot, and ".." in percent-encoded form. All get the same
  // body, so the reply does not tell a malformed id from an unknown one.
  for (const char* id : {"chat_nobody", "a.b", "%2E%2E"}) {
    auto r = send("GET", "/api/chats/" + std::string(id) + "/markdown");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"unknown session","code":"not_found"})") << id;
  }
}

TEST(ZipResponse, HeadersInOrderAndTheRefusalOfWhatCannotBeHeld) {
  const std::vector<documents::zip::Entry> entries = {{"session.md", "# T\n"}, {"attachments/a.txt", "alpha"}};
  auto ok = chats::zip_response("cell-biology", entries);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->headers.fields().size(), 2u);
  EXPECT_EQ(ok->headers.fields()[0].name, "content-type");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("content-type"), "application/zip");
  EXPECT_EQ(ok->headers.get("content-disposition"), "attachment; filename=\"cell-biology.zip\"");
  EXPECT_EQ(ok->body, documents::zip::write(entries).value());

  // Each round sets one limit. The contents are only 4 + 5 = 9 bytes, so the limit of 100 can
  // refuse them only by counting the zip's own headers and names as well; two entries exceed the
  // limit of one.
  for (const documents::zip::Limits limits : {documents::zip::Limits{.max_bytes = 100}, documents::zip::Limits{.max_entries = 1}}) {
    auto refused = chats::zip_response("cell-biology", entries, limits);
    ASSERT_FALSE(refused);
    auto response = refused.error().to_response();
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body,
              R"({"error":"the session's files are too large to download as one archive","code":"archive_too_large"})");
  }
}

}  // namespace
}  // namespace veltrani::api
