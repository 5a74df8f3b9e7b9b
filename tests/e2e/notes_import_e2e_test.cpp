// Notes import through the headless server with curl as the uploading
// client: two text notes, a form field that is not a file and a scanned
// PDF in one form; the answer's rows in request order and the notes'
// propositions in the map afterwards. Then a folder attached to a session
// and sent with "import to notes": the input's answer reports what was
// queued, and the folder's notes reach the map in the background. The extraction models are the
// Messages API faked on loopback; the PDF is made here and read by the
// program's own PDF engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/json.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"
#include "tools/pdf/testing/test_pdf.h"

namespace {

using namespace veltrani::e2e;
namespace fs = std::filesystem;
namespace fakes = veltrani::fakes;
using veltrani::core::Json;

constexpr const char* kExtractorNeedle = "Uncover the source's core ideas";
constexpr const char* kAuditorNeedle = "You decide IDENTITY";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fakes::Reply submit_reply(const std::string& args) {
  return fakes::sse_reply(fakes::MessagesStream().tool_use("toolu_submit", "submit", {args}).finish("tool_use"));
}

class NotesImportProgram : public RunningServer {
 protected:
  void SetUp() override {
    std::ofstream(data.path() / "settings.json")
        << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}},)"
           R"("cheap":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"}}}})";
    ASSERT_TRUE(start({{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"ANTHROPIC_BASE_URL", api.base_url()}}));
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = files.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fakes::ScriptedServer api;
  Scratch files;
};

TEST_F(NotesImportProgram, CurlUploadsNotesThatReachTheMap) {
  api.answer_matching(kExtractorNeedle,
                      submit_reply(R"({"propositions":[{"id":"p1","name":"Mitosis","statement":"Mitosis makes two )"
                                   R"(identical cells."}],"chains":[]})"));
  api.answer_matching(kAuditorNeedle, submit_reply(R"({"links":[]})"));
  const auto a = file("a.md", "# Cells\n\nMitosis makes two identical cells.\n");
  const auto scan = file("scan.pdf", veltrani::tools::testpdf::make({{.lines = {}, .images = 1}}));
  const auto b = file("b.txt", "Meiosis halves the chromosomes.\n");

  auto reply = call("POST", "/api/graph/import",
                    {"-F", "files=@" + a.string(), "-F", "comment=x", "-F", "files=@" + scan.string(), "-F",
                     "files=@" + b.string()});
  ASSERT_EQ(reply.status, 200) << reply.body << reply.log;
  const Json rows = veltrani::core::parse_json(reply.body).value_or(Json())["results"];
  ASSERT_EQ(rows.size(), 3u) << reply.body;
  EXPECT_EQ(rows[0]["requestIndex"], 0);
  EXPECT_EQ(rows[0]["filePath"], "a.md");
  EXPECT_EQ(rows[0]["outcome"], "completed") << rows[0].dump();
  EXPECT_EQ(rows[0]["stats"]["nodesAppended"], 1) << rows[0].dump();
  EXPECT_EQ(rows[1], Json::parse(R"({"requestIndex":1,"filePath":"scan.pdf","ok":false,"outcome":"failed",)"
                                 R"x("error":"no extractable text (a scanned or image-only PDF?)","code":"pdf_no_text"})x"));
  EXPECT_EQ(rows[2]["requestIndex"], 2);
  EXPECT_EQ(rows[2]["filePath"], "b.txt");
  EXPECT_EQ(rows[2]["outcome"], "completed") << rows[2].dump();

  const Json sources = veltrani::core::parse_json(read_text(data.path() / "graph" / "sources.json")).value_or(Json());
  std::set<std::string> paths;
  for (auto it = sources.begin(); it != sources.end(); ++it) paths.insert(it.value().value("filePath", ""));
  EXPECT_EQ(paths, (std::set<std::string>{"a.md", "b.txt"})) << sources.dump();

  auto map = call("GET", "/api/graph");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_NE(map.body.find("Mitosis makes two identical cells."), std::string::npos) << map.body;
  EXPECT_TRUE(fs::is_empty(data.path() / ".import-staging"));
}

TEST_F(NotesImportProgram, AFolderSentWithImportBecomesNotes) {
  api.answer_matching(kExtractorNeedle,
                      submit_reply(R"({"propositions":[{"id":"p1","name":"Osmosis","statement":"Water crosses )"
                                   R"(membranes by osmosis."}],"chains":[]})"));
  api.answer_matching(kAuditorNeedle, submit_reply(R"({"links":[]})"));
  api.answer_matching("You name learning sessions.",
                      fakes::sse_reply(fakes::MessagesStream().text({"Cells"}).finish("end_turn")));
  api.answer_matching(std::string(kSubjectPrompt),
                      fakes::sse_reply(fakes::MessagesStream()
                                           .text({R"({"kind":"course","discipline":"biology","book":null})"})
                                           .finish("end_turn")));
  api.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"Thanks, noted."}).finish("end_turn"), 200));

  auto created = call("POST", "/api/chats", {"--header", "content-type: application/json", "--data-binary", "{}"});
  const std::string chat = veltrani::core::parse_json(created.body).value_or(Json()).value("id", "");
  ASSERT_FALSE(chat.empty()) << created.body;
  const auto a = file("a.md", "# Water\n\nWater crosses membranes by osmosis.\n");
  const auto b = file("b.txt", "Osmosis needs a membrane.\n");
  const auto docx = file("pic.docx", "PK\x03\x04 not notes");
  auto up = call("POST", "/api/chats/" + chat + "/attachments",
                 {"-F", "folderFile=@" + a.string() + ";filename=lecture/a.md", "-F",
                  "folderFile=@" + b.string() + ";filename=lecture/b.txt", "-F",
                  "folderFile=@" + docx.string() + ";filename=lecture/pic.docx"});
  ASSERT_EQ(up.status, 200) << up.body;
  const Json attached = veltrani::core::parse_json(up.body).value_or(Json());
  ASSERT_EQ(attached["attachments"].size(), 1u) << up.body;
  const std::string id = attached["attachments"][0].value("id", "");

  const Json input = {{"chatId", chat},
                      {"input", {{"type", "text"}, {"text", "Here are my notes."}}},
                      {"attachments", Json::array({{{"id", id}, {"importToNotes", true}}})}};
  auto sent = call("POST", "/api/chat", {"--header", "content-type: application/json", "--data-binary", input.dump()});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json answer = veltrani::core::parse_json(sent.body).value_or(Json());
  EXPECT_EQ(answer["imports"],
            Json::parse(R"([{"attachmentId":")" + id + R"(","queued":["lecture/a.md","lecture/b.txt"],)"
                        R"("skipped":[{"path":"lecture/pic.docx","reason":"unsupported_type"}]}])"))
      << sent.body;

  // The imports run in the background: wait for both sources' runs.
  Json sources;
  for (int i = 0; i < 300; ++i) {
    sources = veltrani::core::parse_json(read_text(data.path() / "graph" / "sources.json")).value_or(Json());
    std::size_t finished = 0;
    if (sources.is_object()) {
      for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (it.value().contains("extractions")) ++finished;
      }
    }
    if (finished == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::set<std::string> paths;
  for (auto it = sources.begin(); it != sources.end(); ++it) paths.insert(it.value().value("filePath", ""));
  EXPECT_EQ(paths, (std::set<std::string>{"lecture/a.md", "lecture/b.txt"})) << sources.dump();
  auto map = call("GET", "/api/graph");
  EXPECT_NE(map.body.find("Water crosses membranes by osmosis."), std::string::npos) << map.body;
}

}  // namespace
