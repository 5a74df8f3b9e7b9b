/*
 * Requests the LaTeX export of a chat over HTTP and checks its two forms: a lone .tex document, or
 * a zip once the session has a figure or attachment files present in the store. Each test splices
 * its session JSON from small helpers, stores it through the fixture and calls start() before
 * sending. The expected document is rendered by the exporter from the same JSON, so what is tested
 * here is the route's choice of form, file naming, citation style and packing, not the LaTeX
 * itself. The archive is unpacked with unzip and Python, so its validity is judged by independent
 * readers.
 */
#include "api/routes/latex_export.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "documents/latex_export/latex_export.h"
#include "documents/zip/testing/peers.h"
#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

// The SVG quotes its attribute with single quotes, so it needs no escaping inside the JSON string.
// The archive test expects exactly these bytes back as figures/figure-1.svg.
constexpr std::string_view kFigure =
    R"({"role":"custom","id":"k1","customType":"subagent-steer","content":"",)"
    R"("details":{"kind":"visual","result":{"svg":"<svg xmlns='http://www.w3.org/2000/svg'/>"}}})";

// The arguments are spliced in unescaped, so id and title must already be valid inside a JSON
// string and attachments must be a whole JSON array. The user message names a1 to a5 whatever the
// array holds; a row needs one of those ids to belong to the message.
std::string session(std::string_view id, std::string_view title, std::string_view attachments,
                    bool figure = false) {
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
         R"(","updatedAt":"2024-01-01T00:00:00.000Z","attachments":)" + std::string(attachments) +
         R"(,"messages":[{"role":"user","id":"u1","content":"Read $x^2$ & this.","attachmentIds":["a1","a2","a3","a4","a5"]},)"
         R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Osmosis moves water."}]})" +
         (figure ? "," + std::string(kFigure) : std::string()) + "]}";
}

// Nothing is escaped here either: a backslash in a name has to arrive as two. The size is a fixed
// 3 whatever file is stored, so the 8 bytes of notes.pdf coming back whole shows that the archive
// follows the file and not this number.
std::string row(std::string_view id, std::string_view name, std::string_view path, std::string_view kind = "file") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":")" + std::string(kind) +
         R"(","path":")" + std::string(path) + R"(","size":3,"fileCount":1,"sent":true})";
}

class LatexDownload : public testing::ChatsFixture {
 protected:
  // The path is the same one that row() puts in the session; a folder's files go beneath its row's
  // path, as s2/lab/b.txt does under s2/lab.
  void store_file(std::string_view session_id, std::string_view path, std::string_view bytes) {
    testing::write_file(data.path() / "attachments" / std::string(session_id) / std::string(path), bytes);
  }

  static store::SessionRecord parsed(const std::string& json) {
    return store::SessionRecord::from_json(core::parse_json(json).value()).value();
  }

  // The archive as Python's zipfile reads it, after it and unzip have
  // tested it: names and contents in order.
  static std::vector<std::pair<std::string, std::string>> unpacked(const std::string& zip) {
    documents::zip::testing::TempDir dir;
    documents::zip::testing::write_file(dir.path() / "out.zip", zip);
    auto [tested, report] = documents::zip::testing::run_in(dir.path(), "unzip -tq out.zip && python3 -m zipfile -t out.zip");
    EXPECT_EQ(tested, 0) << report;
    // Names and contents are each ended by a NUL, which keeps newlines in the document intact.
    // This works as long as no entry contains a NUL itself.
    auto [listed, listing] = documents::zip::testing::run_in(
        dir.path(),
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(\"out.zip\")\n"
        "for i in z.infolist(): sys.stdout.buffer.write(i.filename.encode() + b\"\\0\" + z.read(i) + b\"\\0\")'");
    EXPECT_EQ(listed, 0) << listing;
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < listing.size()) {
      // For "a\0xy\0" name_end is 1 and data_end is 4, giving the name "a" and the two bytes "xy",
      // and the next entry starts at 5. Both ends are checked before use, so a cut-off listing
      // ends the loop.
      const std::size_t name_end = listing.find('\0', at);
      const std::size_t data_end = listing.find('\0', name_end + 1);
      if (name_end == std::string::npos || data_end == std::string::npos) break;
      out.emplace_back(listing.substr(at, name_end - at), listing.substr(name_end + 1, data_end - name_end - 1));
      at = data_end + 1;
    }
    return out;
  }
};

TEST_F(LatexDownload, AStandaloneDocumentIsATexFile) {
  const std::string json = session("chat_t", "Cell Biology: Week 3!", "[]");
  put_session("chat_t", json);
  // A title with nothing usable for a file name and an empty title both fall back to "session".
  put_session("chat_p", session("chat_p", "?!", "[]"));
  put_session("chat_e", session("chat_e", "", "[" + row("a1", "gone.pdf", "s9/gone.pdf") + "]"));
  // The style is set before the server starts, and the expected text below is rendered with Mla to
  // match.
  settings(R"({"agent":{"citationStyle":"mla"}})");
  start();
  auto r = send("GET", "/api/chats/chat_t/latex");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/x-tex");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"cell-biology-week-3.tex\"");
  EXPECT_EQ(r.body, documents::latex_export::render_with(parsed(json), tools::citation::CitationStyle::Mla).document);
  EXPECT_EQ(send("GET", "/api/chats/chat_p/latex").header("content-disposition"),
            "attachment; filename=\"session.tex\"");
  // A listed attachment whose file is gone: still the lone document, which
  // lists it.
  auto gone = send("GET", "/api/chats/chat_e/latex");
  EXPECT_EQ(gone.header("content-disposition"), "attachment; filename=\"session.tex\"");
  EXPECT_NE(gone.body.find("\\item gone.pdf"), std::string::npos) << gone.body;
}

TEST_F(LatexDownload, FiguresAndFilesShipInAnArchive) {
  VELTRANI_REQUIRE_PEER(documents::zip::testing::have("unzip") && documents::zip::testing::have("python3"), "unzip and python3");
  // Each row is a case of its own: a plain file, a folder, a name that climbs out, a name with a
  // backslash, and a file that is listed but not stored.
  const std::string json =
      session("chat_z", "", "[" + row("a1", "notes.pdf", "s1/notes.pdf") + "," + row("a2", "lab", "s2/lab", "folder") +
                                "," + row("a3", "../x", "s3/x") + "," + row("a4", "a\\\\b", "s4/ab") + "," +
                                row("a5", "missing.txt", "s5/missing.txt") + "]",
              true);
  put_session("chat_z", json);
  store_file("chat_z", "s1/notes.pdf", "%PDF-1.4");
  store_file("chat_z", "s2/lab/b.txt", "bravo");
  store_file("chat_z", "s3/x", "climb");
  store_file("chat_z", "s4/ab", "slash");
  start();
  auto r = send("GET", "/api/chats/chat_z/latex");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"session.zip\"");
  auto files = unpacked(r.body);
  const auto doc = documents::latex_export::render_with(parsed(json), tools::citation::CitationStyle());
  // The comparison covers order as well: the document, then figures, then attachments as the
  // session lists them. Slashes and backslashes in a name become underscores, so "../x" turns into
  // ".._x" and stays inside the attachments folder.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"session.tex", doc.document},
      {"figures/figure-1.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"attachments/notes.pdf", "%PDF-1.4"},
      {"attachments/lab/b.txt", "bravo"},
      {"attachments/.._x", "climb"},
      {"attachments/a_b", "slash"},
  };
  EXPECT_EQ(files, want);
  // The missing file has no archive entry, yet the document still names it.
  EXPECT_NE(doc.document.find("\\item missing.txt"), std::string::npos);
}

TEST_F(LatexDownload, UnknownOrUnsafeIdsAreNotFound) {
  start();
  // "%2E%2E" decodes to "..". An id of odd form gets the same body as an unknown one, so the
  // answer doesn't tell the two apart.
  for (const char* id : {"chat_nobody", "a.b", "%2E%2E"}) {
    auto r = send("GET", "/api/chats/" + std::string(id) + "/latex");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"unknown session","code":"not_found"})") << id;
  }
  // A capture that would climb out is refused by the router itself.
  EXPECT_EQ(send("GET", "/api/chats/..%2Fx/latex").status, 400);
}

}  // namespace
}  // namespace veltrani::api
