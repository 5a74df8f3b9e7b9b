// Background jobs through the headless server program: a tutoring turn
// dispatches a research job, the job's result reaches the idle session as a
// wake turn of its own and the job list shows it delivered; and a program
// restarted over what a crash left (an undelivered result, a job still
// "running") catches up on the first read of the job list. The tutor's
// model is the Messages API and the researcher's an OpenAI-compatible
// endpoint, each faked on loopback.
#include <gtest/gtest.h>

#include <fstream>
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

// The body of one request's reply.
std::string call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
  return body_of(exchange(port, method, path, token, body));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json parse(const std::string& text) { return veltrani::core::parse_json(text).value_or(Json()); }

class JobsProgram : public ServeProgram {
 protected:
  // The tutor on the Messages API fake, the researcher's tier on the
  // chat-completions fake; a device token; the server started.
  void start() {
    // The session's automatic title runs on the same cheap tier as the
    // researcher; its standing answer keeps it off the research replies.
    research.answer_matching(std::string(kSubjectPrompt), fakes::sse_reply(fakes::ChatCompletionsStream().text(R"({"kind":"course","discipline":"biology","book":null})").finish("stop")));
    research.answer_matching("You name learning sessions.",
                             fakes::sse_reply(fakes::ChatCompletionsStream().text("Rubisco and photosynthesis").finish("stop")));
    std::filesystem::create_directories(data.path());
    std::ofstream(data.path() / "settings.json")
        << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}},)"
           R"("cheap":{"model":{"provider":"openai-compat","id":"local-model"}}},)"
           R"("customProvider":{"baseUrl":")" +
               research.base_url() + R"(/v1","models":[{"id":"local-model","context":128000}]}})";
    auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
    ASSERT_EQ(added_code, 0) << added->out();
    token = token_of(added->out());
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-test", 1);
    ::setenv("ANTHROPIC_BASE_URL", tutor.base_url().c_str(), 1);
    port = free_port();
    server = std::make_unique<Program>(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}),
                                       home.path());
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("ANTHROPIC_BASE_URL");
    ASSERT_TRUE(server->read_until("  stop:      Ctrl-C\n")) << server->err();
  }
  void stop() {
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(15s), 0);
  }

  Json jobs_of(const std::string& chat) { return parse(call(port, "GET", "/api/jobs?chatId=" + chat, token))["jobs"]; }

  // Reads the job list until every listed job is done and delivered.
  Json until_all_delivered(const std::string& chat, std::size_t count) {
    Json jobs;
    for (int i = 0; i < 300; ++i) {
      jobs = jobs_of(chat);
      bool all = jobs.is_array() && jobs.size() == count;
      for (const auto& j : jobs) {
        all = all && j.value("status", "") == "done" && j.contains("delivery") &&
              j["delivery"].value("status", "") == "delivered";
      }
      if (all) break;
      std::this_thread::sleep_for(100ms);
    }
    return jobs;
  }

  fakes::ScriptedServer tutor, research;
  std::string token;
  std::uint16_t port = 0;
  std::unique_ptr<Program> server;
};

std::string research_brief(std::string_view text) {
  return fakes::ChatCompletionsStream().text(text).finish("stop");
}

TEST_F(JobsProgram, AResearchJobsResultArrivesByAWakeTurn) {
  tutor.enqueue(fakes::sse_reply(fakes::MessagesStream()
                                     .tool_use("toolu_1", "research", {R"({"question":"Why is rubisco slow?"})"})
                                     .finish("tool_use")));
  tutor.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"I've asked for some research."}).finish("end_turn")));
  tutor.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"Here is what came back."}).finish("end_turn")));
  // The brief comes slowly, so that the tutor's turn is over before it.
  auto slow = fakes::sse_reply(research_brief("Rubisco confuses O2 with CO2."), 64);
  slow.gap = 500ms;
  research.enqueue(std::move(slow));
  start();

  const Json created = parse(call(port, "POST", "/api/chats", token, "{}"));
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty());
  auto posted = call(port, "POST", "/api/chat", token,
                         R"({"chatId":")" + id + R"(","input":{"type":"text","text":"Why is rubisco slow?"}})");
  EXPECT_EQ(posted, R"({"ok":true})");
  auto first = call(port, "GET", "/api/chats/" + id + "/stream", token);
  EXPECT_NE(first.find("event: done"), std::string::npos) << first;

  const Json jobs = until_all_delivered(id, 1);
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["delivery"]["status"], "delivered") << jobs.dump();
  EXPECT_EQ(jobs[0]["result"]["brief"], "Rubisco confuses O2 with CO2.");
  ASSERT_TRUE(tutor.wait_for_requests(3, 30s));

  // The wake turn saved the marker and its reply after the first turn.
  const std::string marker = "steer-" + jobs[0].value("id", "");
  Json messages;
  for (int i = 0; i < 100; ++i) {
    messages = parse(read_text(data.path() / "chats" / (id + ".json")))["messages"];
    if (messages.dump().find("Here is what came back.") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::size_t at = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("id", "") == marker) at = i;
  }
  ASSERT_LT(at + 1, messages.size()) << messages.dump();
  EXPECT_EQ(messages[at]["customType"], "subagent-steer");
  EXPECT_NE(messages[at + 1].dump().find("Here is what came back."), std::string::npos);
  EXPECT_NE(tutor.requests()[2].body.find("Rubisco confuses O2 with CO2."), std::string::npos)
      << "the wake turn's model saw the result";
  stop();
}

TEST_F(JobsProgram, ARestartedProgramCatchesUpOnTheFirstReadOfTheJobList) {
  const std::filesystem::path chats = data.path() / "chats", jobs = data.path() / "jobs";
  std::filesystem::create_directories(chats);
  std::filesystem::create_directories(jobs);
  std::ofstream(chats / "chat_1.json")
      << R"({"id":"chat_1","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)"
         R"("messages":[{"role":"user","id":"u1","content":"hello","timestamp":"2024-01-01T00:00:00.000Z"},)"
         R"({"role":"assistant","id":"a1","content":[{"type":"text","text":"Hi."}],"stopReason":"stop"}]})";
  std::ofstream(jobs / "job_pending.json")
      << R"({"id":"job_pending","kind":"research","chatId":"chat_1","toolCallId":"call_p","status":"done",)"
         R"("activity":"finished","delivery":{"kind":"result","status":"pending"},)"
         R"("result":{"brief":"Leaves are green.","sources":[]},"updatedAt":"2024-01-01T00:00:01.000Z"})";
  std::ofstream(jobs / "job_orphan.json")
      << R"({"id":"job_orphan","kind":"research","chatId":"chat_1","toolCallId":"call_o",)"
         R"("input":{"question":"What limits photosynthesis?"},"status":"running","activity":"queued"})";
  research.enqueue(fakes::sse_reply(research_brief("Light and CO2 limit it.")));
  for (int i = 0; i < 2; ++i) {
    tutor.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"Your results are in."}).finish("end_turn")));
  }
  start();

  const Json first = jobs_of("chat_1");
  ASSERT_EQ(first.size(), 2u) << first.dump();
  const Json jobs_now = until_all_delivered("chat_1", 2);
  ASSERT_EQ(jobs_now.size(), 2u);
  for (const auto& j : jobs_now) {
    SCOPED_TRACE(j.value("id", ""));
    EXPECT_EQ(j["delivery"]["status"], "delivered") << jobs_now.dump();
  }
  ASSERT_EQ(without_background(research.requests()).size(), 1u) << "the orphan ran again";
  std::string file;
  for (int i = 0; i < 100; ++i) {
    file = read_text(chats / "chat_1.json");
    if (file.find("steer-job_orphan") != std::string::npos && file.find("steer-job_pending") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(file.find("steer-job_pending"), std::string::npos) << file;
  EXPECT_NE(file.find("steer-job_orphan"), std::string::npos) << file;
  stop();
}

}  // namespace
