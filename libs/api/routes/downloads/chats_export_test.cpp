#include "api/routes/chats_export.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/latex/zip/testing/peers.h"
#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

namespace fs = std::filesystem;

// A session whose learner message sent `attachments` (a JSON array).
std::string session(std::string_view id, std::string_view title, std::string_view attachments = "[]") {
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
         R"(","updatedAt":"2024-01-01T00:00:00.000Z","attachments":)" + std::string(attachments) +
         R"(,"messages":[{"role":"user","id":"u1","content":"Read this.","attachmentIds":["a1","a2","a3"]},)"
         R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Osmosis moves water."}]}]})";
}

std::string file_row(std::string_view id, std::string_view name, std::string_view path) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":"file","path":")" +
         std::string(path) + R"(","size":3,"sent":true,"createdAt":"2024-01-01T00:00:00.000Z"})";
}

std::string folder_row(std::string_view id, std::string_view name, std::string_view path) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":"folder","path":")" +
         std::string(path) + R"(","size":3,"fileCount":2,"sent":true,"createdAt":"2024-01-01T00:00:00.000Z"})";
}

std::size_t position(const testing::Reply& r, std::string_view name) {
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (r.headers[i].first == name) return i;
  }
  return r.headers.size();
}

class MarkdownDownload : public testing::ChatsFixture {
 protected:
  void store_file(std::string_view session_id, std::string_view path, std::string_view bytes) {
    testing::write_file(data.path() / "attachments" / std::string(session_id) / std::string(path), bytes);
  }

  // The archive's names and contents as unzip unpacks them, in its order.
  std::vector<std::pair<std::string, std::string>> unpacked(const std::string& zip) {
    latex::testing::TempDir dir;
    latex::testing::write_file(dir.path() / "out.zip", zip);
    auto [listed, names] = latex::testing::run_in(dir.path(), "unzip -Z1 out.zip && unzip -q out.zip -d files");
    EXPECT_EQ(listed, 0) << names;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(names);
    for (std::string name; std::getline(lines, name) && !name.empty();) {
      out.emplace_back(name, latex::testing::read_file(dir.path() / "files" / name));
    }
    return out;
  }
};

TEST_F(MarkdownDownload, WithoutSentFilesIsTheMarkdownAlone) {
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
  VELTRANI_REQUIRE_PEER(latex::testing::have("unzip"), "unzip");
  // a1 and a3 are one stored copy sent twice: packed once.
  put_session("chat_z",
              session("chat_z", "Osmosis",
                      "[" + file_row("a1", "notes.pdf", "s1/notes.pdf") + "," + folder_row("a2", "lab", "s2/lab") +
                          "," + file_row("a3", "notes.pdf", "s1/notes.pdf") + "]"));
  store_file("chat_z", "s1/notes.pdf", "%PDF-1.4 notes");
  store_file("chat_z", "s2/lab/b.txt", "bravo");
  store_file("chat_z", "s2/lab/a/one.md", "# one");
  start();
  auto r = send("GET", "/api/chats/chat_z/markdown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_LT(position(r, "content-type"), position(r, "content-disposition"));
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"osmosis.zip\"");
  auto files = unpacked(r.body);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].first, "session.md");
  EXPECT_TRUE(files[0].second.starts_with("# Osmosis\n")) << files[0].second;
  EXPECT_NE(files[0].second.find("attachments/notes.pdf"), std::string::npos) << files[0].second;
  const std::vector<std::pair<std::string, std::string>> rest = {
      {"attachments/notes.pdf", "%PDF-1.4 notes"}, {"attachments/lab/a/one.md", "# one"}, {"attachments/lab/b.txt", "bravo"}};
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(files[i + 1], rest[i]) << i;
}

TEST_F(MarkdownDownload, AVanishedFileFallsBackToTheMarkdown) {
  put_session("chat_v", session("chat_v", "Gone", "[" + file_row("a1", "notes.pdf", "s1/notes.pdf") + "]"));
  start();
  auto r = send("GET", "/api/chats/chat_v/markdown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"gone.md\"");
}

TEST_F(MarkdownDownload, UnknownAndUnsafeIdsAreNotFound) {
  start();
  for (const char* id : {"chat_nobody", "a.b", "%2E%2E"}) {
    auto r = send("GET", "/api/chats/" + std::string(id) + "/markdown");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"unknown session","code":"not_found"})") << id;
  }
}

TEST(ZipResponse, HeadersInOrderAndTheRefusalOfWhatCannotBeHeld) {
  const std::vector<latex::zip::Entry> entries = {{"session.md", "# T\n"}, {"attachments/a.txt", "alpha"}};
  auto ok = chats::zip_response("cell-biology", entries);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->headers.fields().size(), 2u);
  EXPECT_EQ(ok->headers.fields()[0].name, "content-type");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("content-type"), "application/zip");
  EXPECT_EQ(ok->headers.get("content-disposition"), "attachment; filename=\"cell-biology.zip\"");
  EXPECT_EQ(ok->body, latex::zip::write(entries).value());

  for (const latex::zip::Limits limits : {latex::zip::Limits{.max_bytes = 100}, latex::zip::Limits{.max_entries = 1}}) {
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
