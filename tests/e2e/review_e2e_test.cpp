// A review session through the headless server program: a map with due
// propositions on disk, the session started over loopback, its first turn
// answered by the Anthropic Messages API faked on loopback and read off the
// turn stream to "done"; the tutor was asked about the due propositions.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;

class ReviewProgram : public ServeProgram {};

TEST_F(ReviewProgram, AReviewSessionsFirstTurnAsksAboutTheDueIdeas) {
  fakes::ScriptedServer api;
  api.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"Let us start ", "with osmosis."}).finish("end_turn"), 40));

  std::filesystem::create_directories(data.path() / "graph");
  std::ofstream(data.path() / "settings.json")
      << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}}})";
  std::ofstream(data.path() / "graph" / "nodes.jsonl")
      << R"({"id":"prop_osmosis","name":"Osmosis","statement":"Water crosses a membrane toward the higher solute concentration.","discipline":"biology"})"
      << "\n";
  // Tracked and due since yesterday.
  std::ofstream(data.path() / "review.json") << R"({"version":1,"initializedAt":"2020-01-01T00:00:00.000Z",
      "nodes":{"prop_osmosis":{"strength":2,"lastReviewed":null,"nextDue":"2020-01-02T00:00:00.000Z","seeded":"existing","seededAt":"2020-01-01T00:00:00.000Z","history":[]}},
      "exams":[],"openSession":null})";

  auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
  ASSERT_EQ(added_code, 0) << added->out();
  const std::string token = token_of(added->out());
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-test", 1);
  ::setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
  std::uint16_t port = free_port();
  Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path());
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ANTHROPIC_BASE_URL");
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.err();

  auto started = body_of(exchange(port, "POST", "/api/review/session", token));
  auto id_at = started.find("\"chatId\":\"");
  ASSERT_NE(id_at, std::string::npos) << started;
  const std::string id = started.substr(id_at + 10, started.find('"', id_at + 10) - id_at - 10);
  EXPECT_NE(started.find(R"("items":["prop_osmosis"])"), std::string::npos) << started;

  auto streamed = exchange(port, "GET", "/api/chats/" + id + "/stream", token);
  EXPECT_NE(streamed.find("event: done\ndata: {}\n\n"), std::string::npos) << streamed;
  // The turn's request is the first; the session's title may already have
  // been asked for after the reply.
  auto requests = api.requests();
  ASSERT_GE(requests.size(), 1u);
  const std::string& sent = requests[0].body;
  EXPECT_NE(sent.find("Start my review"), std::string::npos);
  EXPECT_NE(sent.find("Osmosis"), std::string::npos);
  EXPECT_NE(sent.find("prop_osmosis"), std::string::npos);

  // The session is open for the rest of the day.
  auto summary = body_of(exchange(port, "GET", "/api/review", token));
  EXPECT_NE(summary.find(R"("openSession":{"chatId":")" + id + "\"}"), std::string::npos) << summary;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(15s), 0);
}

}  // namespace
