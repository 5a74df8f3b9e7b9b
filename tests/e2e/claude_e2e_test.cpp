// A tutoring turn through the headless server program on the provider
// "claude-cli": the stand-in of the Claude Code program placed in the data
// folder's "cli" folder at the pinned version and signed in, its models in
// GET /api/models, one turn streamed to "done" and found in the session
// file, and no program left running once the server has stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
using veltrani::core::Json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json out(const std::string& line) { return Json{{"out", line + "\n"}}; }
Json event(const Json& e) { return out(Json{{"type", "stream_event"}, {"event", e}}.dump()); }

// Every turn of the stand-in answers the same: a short text reply.
Json scenario() {
  Json turn = Json::array({Json{{"control", "initialize"}, {"response", Json::object()}}, Json{{"read_user", true}},
                           event({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 30}}}}}}),
                           event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}})});
  for (const char* piece : {"A cell is ", "the unit of life."}) {
    turn.push_back(event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
  }
  turn.push_back(event({{"type", "content_block_stop"}, {"index", 0}}));
  turn.push_back(event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 9}}}}));
  turn.push_back(event({{"type", "message_stop"}}));
  turn.push_back(Json{{"sleep", 60}});
  return Json{{"version", Json::array({out("2.1.318 (Claude Code)")})},
              {"auth", Json::array({out(R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"pro"})")})},
              {"turn", turn}};
}

// Processes started from `program`, wherever they were reparented.
int running(const std::filesystem::path& program) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.starts_with(program.string() + std::string(1, '\0'))) ++n;
  }
  return n;
}

class ClaudeCodeProgram : public ServeProgram {};

TEST_F(ClaudeCodeProgram, ATurnThroughTheClaudeCodeProgram) {
  // Where the installer puts the pinned release.
  std::filesystem::create_directories(data.path() / "cli" / "2.1.318");
  std::filesystem::create_directories(data.path() / "claude-config");
  const auto program = data.path() / "cli" / "2.1.318" / "claude";
  std::filesystem::create_symlink(VELTRANI_FAKE_CLAUDE, program);
  const auto scenario_file = home.path() / "scenario.json";
  std::ofstream(scenario_file) << scenario().dump();
  std::ofstream(data.path() / "settings.json") << R"({"models":{"strong":{"model":{"provider":"claude-cli","id":"sonnet"}}}})";
  auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
  ASSERT_EQ(added_code, 0) << added->out();
  const std::string token = token_of(added->out());

  std::uint16_t port = free_port();
  Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path(),
                 {{"VELTRANI_FAKE_CLI_SCENARIO", scenario_file.string()}});
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.err();

  auto models = body_of(exchange(port, "GET", "/api/models", token));
  EXPECT_NE(models.find(R"j("id":"sonnet","name":"Claude (sonnet)","provider":"claude-cli")j"), std::string::npos)
      << models;

  auto created = body_of(exchange(port, "POST", "/api/chats", token, "{}"));
  auto id_at = created.find("\"id\":\"");
  ASSERT_NE(id_at, std::string::npos) << created;
  const std::string id = created.substr(id_at + 6, created.find('"', id_at + 6) - id_at - 6);
  auto posted = exchange(port, "POST", "/api/chat", token,
                         R"({"chatId":")" + id + R"(","input":{"type":"text","text":"What is a cell?"}})");
  EXPECT_NE(posted.find(R"({"ok":true})"), std::string::npos) << posted;
  auto streamed = exchange(port, "GET", "/api/chats/" + id + "/stream", token);
  EXPECT_NE(streamed.find("event: done\ndata: {}\n\n"), std::string::npos) << streamed;
  std::string file;
  for (int i = 0; i < 200; ++i) {
    file = read_text(data.path() / "chats" / (id + ".json"));
    if (file.find("A cell is the unit of life.") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(file.find("A cell is the unit of life."), std::string::npos) << file;

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(15s), 0) << server.err();
  EXPECT_EQ(running(program), 0);
}

}  // namespace
