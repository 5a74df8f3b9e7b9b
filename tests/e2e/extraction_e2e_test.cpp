// Knowledge extraction through the headless server program: a tutoring
// turn long enough to fill a batch feeds the session's prose to the
// extractor and the auditor in the background, the session file keeps the
// run's usage and the session read shows the prose covered; and a run held
// in its extractor call is listed by the activity feed and stopped by the
// activity abort. Every model call goes to the Messages API faked on
// loopback, each role recognised by its own instructions.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;
using veltrani::core::Json;

constexpr const char* kExtractorNeedle = "Uncover the source's core ideas";
constexpr const char* kAuditorNeedle = "You decide IDENTITY";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json parse(const std::string& text) { return veltrani::core::parse_json(text).value_or(Json()); }

// One line of prose of exactly `bytes` bytes: bytes / 4 tokens for the
// batch planner.
std::string prose(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "Cells divide and grow. ";
  text.resize(bytes);
  text.back() = '.';
  return text;
}

fakes::Reply submit_reply(const std::string& args) {
  return fakes::sse_reply(fakes::MessagesStream().tool_use("toolu_submit", "submit", {args}).finish("tool_use"));
}

class ExtractionProgram : public ServeProgram {
 protected:
  // A session whose tutor has already said half a batch, so that one more
  // reply of the same length fills exactly one batch; the program started
  // with the map on and the smallest batch.
  void start() {
    api.answer_matching("You name learning sessions.",
                        fakes::sse_reply(fakes::MessagesStream().text({"Cells"}).finish("end_turn")));
    api.answer_matching(std::string(kSubjectPrompt),
                        fakes::sse_reply(fakes::MessagesStream()
                                             .text({R"({"kind":"course","discipline":"biology","book":null})"})
                                             .finish("end_turn")));
    const auto chats = data.path() / "chats";
    std::filesystem::create_directories(chats);
    std::ofstream(data.path() / "settings.json")
        << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}},)"
           R"("cheap":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"}}},)"
           R"("graph":{"enabled":true,"extractionChunkTokens":500}})";
    Json a1 = {{"role", "assistant"},
               {"id", "a1"},
               {"content", Json::array({{{"type", "text"}, {"text", prose(1000)}}})},
               {"stopReason", "stop"}};
    std::ofstream(chats / "chat_1.json")
        << R"({"id":"chat_1","title":"Cells","titleSource":"user","createdAt":"2024-01-01T00:00:00.000Z",)"
           R"("updatedAt":"2024-01-01T00:00:00.000Z","messages":[{"role":"user","id":"u1","content":"hello",)"
           R"("timestamp":"2024-01-01T00:00:00.000Z"},)"
        << a1.dump() << "]}";
    auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
    ASSERT_EQ(added_code, 0) << added->out();
    token = token_of(added->out());
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-test", 1);
    ::setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
    port = free_port();
    server = std::make_unique<Program>(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}),
                                       home.path());
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("ANTHROPIC_BASE_URL");
    ASSERT_TRUE(server->read_until("  stop:      Ctrl-C\n")) << server->err();
  }
  void stop() {
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(15s), 0) << server->err();
  }

  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    return body_of(exchange(port, method, path, token, body));
  }

  // The learner asks; the tutor's reply of 1000 bytes is streamed to "done".
  void one_turn() {
    api.enqueue(fakes::sse_reply(fakes::MessagesStream().text({prose(1000)}).finish("end_turn"), 200));
    auto posted = call("POST", "/api/chat", R"({"chatId":"chat_1","input":{"type":"text","text":"Tell me more."}})");
    EXPECT_EQ(posted, R"({"ok":true})");
    auto streamed = call("GET", "/api/chats/chat_1/stream");
    EXPECT_NE(streamed.find("event: done"), std::string::npos) << streamed;
  }

  // Reads `path` until `done` holds for its JSON body (about 30 s at most).
  Json until(const std::string& path, const std::function<bool(const Json&)>& done) {
    Json body;
    for (int i = 0; i < 300; ++i) {
      body = parse(call("GET", path));
      if (done(body)) break;
      std::this_thread::sleep_for(100ms);
    }
    return body;
  }

  fakes::ScriptedServer api;
  std::string token;
  std::uint16_t port = 0;
  std::unique_ptr<Program> server;
};

TEST_F(ExtractionProgram, ALongEnoughTurnIsExtractedIntoTheMap) {
  api.answer_matching(kExtractorNeedle,
                      submit_reply(R"({"propositions":[{"id":"p1","name":"Cell","statement":"The cell is the unit )"
                                   R"(of life.","messageId":"a1"}],"chains":[]})"));
  api.answer_matching(kAuditorNeedle, submit_reply(R"({"links":[]})"));
  start();
  one_turn();

  const Json read = until("/api/chats/chat_1", [](const Json& b) {
    return b.contains("coverage") && b["coverage"].value("coveredCount", 0) == 2 && !b["coverage"].value("running", true);
  });
  const Json& coverage = read["coverage"];
  EXPECT_EQ(coverage["coveredCount"], 2) << read.dump();
  EXPECT_EQ(coverage["uncoveredCount"], 0);
  EXPECT_EQ(coverage["running"], false);
  EXPECT_EQ(coverage["lastError"], nullptr);

  const Json file = parse(read_text(data.path() / "chats" / "chat_1.json"));
  ASSERT_TRUE(file.contains("extractions")) << file.dump();
  ASSERT_EQ(file["extractions"].size(), 1u);
  const Json& usage = file["extractions"][0];
  EXPECT_EQ(usage["stats"]["nodesAppended"], 1) << usage.dump();
  EXPECT_EQ(usage["stages"]["extractor"]["model"], "anthropic-api:claude-haiku-4-5") << usage.dump();
  EXPECT_EQ(usage["stages"]["auditor"]["model"], "anthropic-api:claude-haiku-4-5") << usage.dump();
  EXPECT_NE(read_text(data.path() / "graph" / "nodes.jsonl").find("The cell is the unit of life."), std::string::npos);

  std::size_t extractor_calls = 0, auditor_calls = 0;
  for (const auto& r : api.requests()) {
    extractor_calls += r.body.find(kExtractorNeedle) != std::string::npos;
    auditor_calls += r.body.find(kAuditorNeedle) != std::string::npos;
  }
  EXPECT_EQ(extractor_calls, 1u);
  EXPECT_EQ(auditor_calls, 1u);
  const Json activity = parse(call("GET", "/api/activity"));
  EXPECT_EQ(activity["extractions"], Json::array()) << activity.dump();
  stop();
}

TEST_F(ExtractionProgram, TheActivityAbortStopsAHeldRun) {
  fakes::Reply held;
  held.stall_before_head = true;
  api.answer_matching(kExtractorNeedle, std::move(held));
  start();
  one_turn();

  const Json listed = until("/api/activity", [](const Json& b) {
    return b.contains("extractions") && b["extractions"].size() == 1 &&
           b["extractions"][0].value("phase", "") == "extracting";
  });
  ASSERT_EQ(listed["extractions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["extractions"][0]["id"], "chat_1#1");
  EXPECT_EQ(listed["extractions"][0]["title"], "Cells");
  EXPECT_EQ(parse(call("GET", "/api/chats/chat_1"))["coverage"]["running"], true);

  EXPECT_EQ(call("POST", "/api/activity/abort", R"({"kind":"extraction","id":"chat_1"})"), R"({"ok":true})");
  const Json after = until("/api/activity", [](const Json& b) { return b.value("extractions", Json()) == Json::array(); });
  EXPECT_EQ(after["extractions"], Json::array()) << after.dump();
  const Json read = parse(call("GET", "/api/chats/chat_1"));
  EXPECT_EQ(read["coverage"]["running"], false) << read.dump();
  EXPECT_EQ(read["coverage"]["coveredCount"], 0);
  EXPECT_EQ(read["coverage"]["lastError"], nullptr) << "a stopped run is not a failure";
  stop();
}

}  // namespace
