// A tutoring turn through the headless server program on the provider
// "claude-cli", with the program placed where the installer puts the pinned
// release: its models in GET /api/models, one turn streamed to "done" and
// found in the session file, and no program left running once the server has
// stopped. Once with the scripted stand-in, once with the real Claude Code
// program of tests/claude_cli answering through the loopback Messages API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "core/json.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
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

// Processes whose environment holds `entry` ("NAME=value").
int running_with(const std::string& entry) {
  int n = 0;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::string env = std::string(1, '\0') + read_text(proc.path() / "environ");
    if (env.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos) ++n;
  }
  return n;
}

// The native program npm installed beside tests/claude_cli.
std::optional<std::filesystem::path> real_program() {
  std::filesystem::path p = std::filesystem::path(VELTRANI_CLAUDE_CLI_DIR) / "node_modules" / "@anthropic-ai" /
                            "claude-code-linux-x64" / "claude";
  if (std::filesystem::is_regular_file(p)) return p;
  return std::nullopt;
}

// The loopback Messages API: every streamed request is answered with the
// reply in two deltas; the program's own small calls get what they expect.
std::optional<veltrani::fakes::Reply> messages_api(const veltrani::fakes::RecordedRequest& request) {
  namespace fakes = veltrani::fakes;
  if (request.method != "POST") return std::nullopt;
  if (request.target.starts_with("/v1/messages/count_tokens")) {
    return fakes::Reply{200, {{"content-type", "application/json"}}, {R"({"input_tokens":10})"}};
  }
  if (!request.target.starts_with("/v1/messages")) return std::nullopt;
  auto body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("stream", false)) {
    Json message = {{"id", "msg_plain"}, {"type", "message"}, {"role", "assistant"}, {"model", "fake"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", "ok"}}})},
                    {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
    return fakes::Reply{200, {{"content-type", "application/json"}}, {message.dump()}};
  }
  return fakes::sse_reply(fakes::MessagesStream(30).text({"A cell is ", "the unit of life."}).finish("end_turn", 9));
}

class ClaudeCodeProgram : public ServeProgram {
 protected:
  // Starts the server with `env`, waits for "Claude (sonnet)" in its models,
  // holds one turn and stops the server.
  void hold_a_turn(const std::vector<std::pair<std::string, std::string>>& env) {
    std::filesystem::create_directories(data.path() / "claude-config");
    std::ofstream(data.path() / "settings.json") << R"({"models":{"strong":{"model":{"provider":"claude-cli","id":"sonnet"}}}})";
    auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
    ASSERT_EQ(added_code, 0) << added->out();
    const std::string token = token_of(added->out());

    std::uint16_t port = free_port();
    Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path(), env);
    ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.err();

    // The connection is judged by a boot task: the row comes once both of
    // the program's probes have answered.
    std::string models;
    for (int i = 0; i < 600; ++i) {
      models = body_of(exchange(port, "GET", "/api/models", token));
      if (models.find("Claude (sonnet)") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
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
  }
};

TEST_F(ClaudeCodeProgram, ATurnThroughTheClaudeCodeProgram) {
  // Where the installer puts the pinned release.
  std::filesystem::create_directories(data.path() / "cli" / "2.1.318");
  const auto program = data.path() / "cli" / "2.1.318" / "claude";
  std::filesystem::create_symlink(VELTRANI_FAKE_CLAUDE, program);
  const auto scenario_file = home.path() / "scenario.json";
  std::ofstream(scenario_file) << scenario().dump();
  hold_a_turn({{"VELTRANI_FAKE_CLI_SCENARIO", scenario_file.string()}});
  EXPECT_EQ(running(program), 0);
}

// The real program, pinned through VELTRANI_CLI_VERSION to its own version,
// in a temporary home and kept off the network: a wrapper at the installer's
// place gives it the two variables the core never passes on (the loopback
// Messages API and a dummy key) and then becomes the program itself.
TEST_F(ClaudeCodeProgram, ATurnThroughTheRealClaudeCodeProgram) {
  auto binary = real_program();
  if (!binary) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") {
      FAIL() << "the Claude Code program is not installed (scripts/install-deps runs npm ci in tests/claude_cli)";
    }
    GTEST_SKIP() << "the Claude Code program is not installed (run scripts/install-deps)";
  }
  Ran version = run_tool({binary->string(), "--version"}, {{"DISABLE_AUTOUPDATER", "1"}});
  ASSERT_EQ(version.code, 0) << version.err;
  const std::string pin = version.out.substr(0, version.out.find(' '));
  ASSERT_FALSE(pin.empty()) << version.out;

  veltrani::fakes::ScriptedServer api;
  api.set_responder(messages_api);
  std::filesystem::create_directories(data.path() / "cli" / pin);
  const auto program = data.path() / "cli" / pin / "claude";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "ANTHROPIC_BASE_URL='" << api.base_url() << "' ANTHROPIC_API_KEY='sk-loopback-test' exec '"
                         << binary->string() << "' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  hold_a_turn({{"VELTRANI_CLI_VERSION", pin}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  // The reply came from the program's own request, which carried the
  // learner's words.
  bool asked = false;
  for (const auto& r : api.requests()) {
    asked |= r.target.starts_with("/v1/messages") && r.body.find("What is a cell?") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(running_with("ANTHROPIC_BASE_URL=" + api.base_url()), 0);
}

}  // namespace
