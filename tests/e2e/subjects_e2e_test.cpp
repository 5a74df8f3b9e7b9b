// A new session names and files itself in the headless program: after a
// first exchange on the Anthropic Messages API (faked on loopback), the
// cheap model's title and its guessed subject arrive in the session, read
// back over the remote address with curl. The textbook list is the one the
// data folder keeps, fetched just now, so no textbook host is asked.
#include <gtest/gtest.h>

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
using Json = veltrani::core::Json;

Json parsed(const std::string& text) { return veltrani::core::parse_json(text).value_or(Json()); }

fakes::Reply messages_text(const std::string& text) {
  return fakes::sse_reply(fakes::MessagesStream().text({text}).finish("end_turn"));
}

class NamedSession : public RunningServer {};

TEST_F(NamedSession, TitleAndSubjectArriveAfterTheFirstExchange) {
  fakes::ScriptedServer api;
  api.answer_matching(std::string(kSubjectPrompt),
                      messages_text(R"({"kind": "course", "discipline": "physics", "book": "osbooks-college-physics"})"));
  api.answer_matching("You name learning sessions.", messages_text("Torque and rotation"));
  api.enqueue(messages_text("Torque is the turning effect of a force."));
  std::ofstream(data.path() / "settings.json")
      << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}},)"
         R"("cheap":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"}}}})";
  ASSERT_TRUE(start({{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"ANTHROPIC_BASE_URL", api.base_url()}}));

  const std::string id = parsed(call("POST", "/api/chats", {"--json", "{}"}).body).value("id", "");
  ASSERT_FALSE(id.empty());
  auto posted = call("POST", "/api/chat",
                     {"--json", R"({"chatId":")" + id + R"(","input":{"type":"text","text":"Can you explain torque?"}})"});
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto streamed = call("GET", "/api/chats/" + id + "/stream");
  EXPECT_NE(streamed.body.find("event: done"), std::string::npos) << streamed.body;

  Json session;
  for (int i = 0; i < 200; ++i) {
    session = parsed(call("GET", "/api/chats/" + id).body);
    if (session.value("titleSource", "") == "generated" && session.contains("subject") && session["subject"].is_object()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(session.value("title", ""), "Torque and rotation") << session.dump();
  EXPECT_EQ(session.value("titleSource", ""), "generated");
  ASSERT_TRUE(session["subject"].is_object()) << session.dump();
  EXPECT_EQ(session["subject"].dump(),
            R"({"discipline":"physics","book":"osbooks-college-physics","level":null,"kind":"course","source":"inferred"})");

  // One turn, one title, one subject; the cheap calls on the cheap model.
  const auto requests = api.requests();
  EXPECT_EQ(without_background(requests).size(), 1u);
  std::size_t cheap = 0;
  for (const auto& r : requests) cheap += r.body.find(R"("model":"claude-haiku-4-5")") != std::string::npos ? 1 : 0;
  EXPECT_EQ(cheap, 2u);

  // The learner's choice replaces the guess.
  auto chosen = call("PUT", "/api/chats/" + id + "/subject", {"--json", R"({"discipline":"engineering","book":null})"});
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(parsed(chosen.body)["subject"].value("source", ""), "user");
  auto listed = parsed(call("GET", "/api/subjects").body);
  EXPECT_EQ(listed["books"].size(), 2u) << listed.dump();
  EXPECT_FALSE(listed.contains("booksError"));

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

}  // namespace
