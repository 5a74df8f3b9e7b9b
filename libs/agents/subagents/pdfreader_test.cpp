#include "agents/subagents/pdfreader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agents/subagents/pdfreader_tools.h"
#include "agents/subagents/runner.h"
#include "agents/subagents/testing/fake_pdf_engine.h"
#include "agents/subagents/testing/test_support.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "providers/anthropic/anthropic.h"
#include "tools/fs/fs_config.h"
#include "tools/pdf/testing/test_pdf.h"

namespace veltrani::agents::subagents::pdfreader {
namespace {

using core::Json;
using testing::reply;
using testing::turn_of;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PdfReaderPrompts, AreTheFixedTexts) {
  EXPECT_EQ(kSystemPrompt.size(), 1001u);
  EXPECT_EQ(kSystemPrompt, golden("pdf_reader_prompt.txt"));
  EXPECT_EQ(kNudge.size(), 188u);
  EXPECT_EQ(kNudge, golden("pdf_reader_nudge.txt"));
}

engine::ToolCall tool(std::string id, std::string name, Json args = Json::object()) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}

class PdfJobTest : public testing::JobsFixture {
 protected:
  PdfJobTest() {
    auto s = testing::with_cheap_model();
    s.vision_slot = s.cheap_slot;
    settings->set(s);
    deps_value.pdf = tools::pdf::default_engine();
    folder = data.attachments_dir() / "chat_1";
    std::filesystem::create_directories(folder / "att_1");
  }

  void attach(const std::string& name, const std::string& bytes) { store::testing::write_file(folder / name, bytes); }

  std::string run_job(Json input, std::string chat = "chat_1") {
    runner = std::make_shared<SubagentRunner>(deps(), rt.executor());
    auto id = runner->dispatch("pdf", chat, "call_" + std::to_string(++calls), std::move(input));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  Json result_of(Json input, std::string chat = "chat_1") {
    auto r = closed(run_job(std::move(input), std::move(chat)));
    return r.result.value_or(Json(nullptr));
  }

  std::filesystem::path folder;
  std::shared_ptr<SubagentRunner> runner;
  int calls = 0;
};

TEST_F(PdfJobTest, PathsAreFoundOnlyBeneathTheSessionsAttachments) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}}));
  attach("att_1/empty.pdf", "");
  attach("att_1/notes.txt", "not a pdf at all");
  store::testing::write_file(dir.path() / "outside.pdf", tools::testpdf::make({{{"secret"}}}));
  std::filesystem::create_symlink(dir.path() / "outside.pdf", folder / "att_1/out.pdf");
  std::filesystem::create_directories(data.attachments_dir() / "chat_2");
  store::testing::write_file(data.attachments_dir() / "chat_2/other.pdf", tools::testpdf::make({{{"other"}}}));
  const std::string canonical = std::filesystem::canonical(folder).string();

  auto not_a_pdf = deps_value.pdf->probe(folder / "att_1/notes.txt");
  ASSERT_FALSE(not_a_pdf);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", tools::outside_attachments_text("/etc/passwd")},
      {"../chat_2/other.pdf", tools::outside_attachments_text("../chat_2/other.pdf")},
      {"att_1/out.pdf", tools::outside_attachments_text("att_1/out.pdf")},
      {"att_1", canonical + "/att_1 is not a regular file"},
      {"att_1/empty.pdf", canonical + "/att_1/empty.pdf is empty"},
      {"att_1/missing.pdf", "cannot read " + canonical + "/att_1/missing.pdf: No such file or directory (os error 2)"},
      {"att_1/notes.txt", not_a_pdf.error()},
  };
  for (const auto& c : cases) {
    auto r = result_of(Json{{"path", c.path}, {"question", "q"}});
    EXPECT_EQ(r.at("brief"), "PDF failed: " + c.message) << c.path;
  }
  EXPECT_TRUE(engine->requests().empty());

  EXPECT_EQ(result_of(Json{{"path", " \n"}, {"question", "q"}}).at("brief"),
            "PDF failed: the dispatch carried no path/question");
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", 4}}).at("brief"),
            "PDF failed: the dispatch carried no path/question");
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}, "..").at("brief"),
            "PDF failed: the session id is not usable as a path");
  deps_value.attachments.reset();
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}).at("brief"),
            "PDF failed: " + std::string(tools::kNothingAttachedText));
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(PdfJobTest, ALinkInsideTheFolderIsFollowed) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}, {{"two"}}}));
  std::filesystem::create_symlink("doc.pdf", folder / "att_1/link.pdf");
  engine->enqueue(turn_of(reply("", {tool("c1", "pdf_extract", Json{{"pages", "2"}})})));
  engine->enqueue(turn_of(reply("Two (p. 2).")));
  auto r = result_of(Json{{"path", " att_1/link.pdf "}, {"question", " what? "}});
  EXPECT_EQ(core::dump_compact(r).value(),
            R"({"path":"att_1/link.pdf","question":"what?","brief":"Two (p. 2).","pagesRead":[2],"pagesConsulted":[2]})");
  const auto requests = engine->requests();
  EXPECT_EQ(requests[0].messages[0], engine::Message::user_text("File: att_1/link.pdf\nQuestion: what?"));
  EXPECT_EQ(requests[0].system, std::string(kSystemPrompt));
  EXPECT_EQ(requests[0].tools, tool_defs());
}

TEST_F(PdfJobTest, FinishingWithoutAPageIsNudgedOnceThenFails) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}}));
  engine->enqueue(turn_of(reply("", {tool("c1", "pdf_info")})));
  engine->enqueue(turn_of(reply("It says one.")));
  engine->enqueue(turn_of(reply("Still one.")));
  const std::string id = run_job(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}});
  auto r = closed(id);
  EXPECT_EQ(r.result->at("brief"), "PDF failed: finished twice without consulting any page of the document");
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].messages.back(), engine::Message::user_text(kNudge));
  EXPECT_EQ(requests[2].messages.size(), 5u);
  const auto lines = activities(id);
  EXPECT_NE(std::ranges::find(lines, "running pdf_info"), lines.end());
  EXPECT_EQ(r.usage->at("stepCount"), 3);
}

TEST_F(PdfJobTest, SearchHitsAreConsultedButNotReadAndListedAscending) {
  std::vector<tools::testpdf::Page> pages(10, tools::testpdf::Page{{"filler"}});
  pages[8] = {{"the key fact"}};
  pages[3] = {{"a key idea"}};
  attach("att_1/doc.pdf", tools::testpdf::make(pages));
  engine->enqueue(turn_of(reply("", {tool("c1", "pdf_search", Json{{"query", "key"}})})));
  engine->enqueue(turn_of(reply("")));
  auto r = result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}});
  EXPECT_EQ(core::dump_compact(r).value(),
            R"({"path":"att_1/doc.pdf","question":"q","brief":"","pagesRead":[],"pagesConsulted":[4,9]})");
}

TEST_F(PdfJobTest, FourteenTurnsEndTheRunWithTheLastTextOrFail) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}, {{"two"}}}));
  for (int i = 0; i < 14; ++i) {
    engine->enqueue(turn_of(reply(i == 5 ? "Draft." : "", {tool("c" + std::to_string(i), "pdf_extract",
                                                                 Json{{"pages", i == 13 ? "2" : "1"}})})));
  }
  auto r = result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}});
  EXPECT_EQ(r.at("brief"), "Draft.\n(The iteration limit was reached.)");
  // The last batch's page counts though the model never saw it.
  EXPECT_EQ(r.at("pagesRead"), Json::array({1, 2}));
  EXPECT_EQ(engine->requests().size(), 14u);

  for (int i = 0; i < 14; ++i) engine->enqueue(turn_of(reply("", {tool("c" + std::to_string(i), "pdf_extract", Json{{"pages", "1"}})})));
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}).at("brief"),
            "PDF failed: the 14-iteration limit was reached before an honest brief existed");
  for (int i = 0; i < 14; ++i) engine->enqueue(turn_of(reply("Thinking.", {tool("c" + std::to_string(i), "pdf_info")})));
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}).at("brief"),
            "PDF failed: the 14-iteration limit was reached before an honest brief existed");
}

TEST_F(PdfJobTest, EngineFailuresEndTheRun) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}}));
  engine::message::AssistantMessage partial;
  partial.usage.input_tokens = 7;
  engine->enqueue(turn_of(engine::event::Failed{partial, "overloaded", engine::FailureKind::ServerError}));
  const std::string id = run_job(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}});
  auto r = closed(id);
  EXPECT_EQ(r.result->at("brief"), "PDF failed: overloaded");
  EXPECT_EQ(r.usage->at("totals").at("inputTokens"), 7);
  engine->enqueue(turn_of(engine::event::Failed{partial, "aborted", engine::FailureKind::Aborted}));
  auto aborted = closed(run_job(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}));
  EXPECT_EQ(aborted.result->at("brief"), "PDF failed: aborted");
  // An aborted call spends nothing the job records.
  EXPECT_TRUE(!aborted.usage || aborted.usage->is_null()) << aborted.usage->dump();

  // The document cannot be read by the engine at all.
  auto fake = std::make_shared<testing::FakePdfEngine>(1);
  fake->throws = "engine fell over";
  deps_value.pdf = fake;
  EXPECT_EQ(result_of(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}).at("brief"),
            "PDF failed: background task failed: engine fell over");
}

// One job over the Messages API on loopback: the model's render reaches the
// next request as base64 PNG image blocks, each after its page label.
TEST_F(PdfJobTest, AMessagesApiModelSeesTheRenderedPages) {
  attach("att_1/doc.pdf", tools::testpdf::make({{{"one"}}, {{"two"}}}));
  fakes::ScriptedServer model;
  model.enqueue(fakes::sse_reply(fakes::MessagesStream()
                                     .tool_use("tu_1", "pdf_render", {R"({"pages":"1-2","dpi":72})"})
                                     .finish("tool_use", 20)));
  model.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"One and two (pp. 1, 2)."}).finish("end_turn", 30)));
  providers::ModelCard card("claude-test-1", "Claude Test");
  card.max_output_tokens = 4096;
  providers::AnthropicConfig config(core::Secret::from_text("sk-ant-test"));
  config.base_url = model.base_url();
  provider = std::make_shared<testing::FakeProvider>(
      providers::AnthropicEngine::create(std::move(config), card, rt.executor()).value());
  deps_value.engines = provider;

  auto r = closed(run_job(Json{{"path", "att_1/doc.pdf"}, {"question", "q"}}));
  ASSERT_EQ(r.status, store::JobStatus::Done) << (r.result ? r.result->dump() : "");
  EXPECT_EQ(r.result->at("pagesRead"), Json::array({1, 2}));
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json body = Json::parse(requests[1].body);
  const Json& last = body.at("messages").back();
  EXPECT_EQ(last.at("role"), "user");
  const Json& blocks = last.at("content");
  ASSERT_EQ(blocks.size(), 4u) << last.dump().substr(0, 400);
  EXPECT_EQ(blocks[0].at("text"), "Page 1:");
  EXPECT_EQ(blocks[1].at("type"), "image");
  EXPECT_EQ(blocks[1].at("source").at("type"), "base64");
  EXPECT_EQ(blocks[1].at("source").at("media_type"), "image/png");
  EXPECT_TRUE(blocks[1].at("source").at("data").get<std::string>().starts_with("iVBORw0KGgo"));
  EXPECT_EQ(blocks[2].at("text"), "Page 2:");
}

}  // namespace
}  // namespace veltrani::agents::subagents::pdfreader
