// A tutoring turn through the headless server program: a session created
// and a message posted over its remote address with a device token, the
// reply streamed by a model provider's API faked on loopback, read off the
// turn stream to "done" and found in the session file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/data_dir.h"
#include "fakes/provider_streams.h"
#include "fakes/responses_backend.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "program.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/testing/oidc_peer.h"
#include "store/secrets/chatgpt_credentials.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChatProgram : public ServeProgram {
 protected:
  // Starts the server over `settings` and runs one turn; the session file.
  // `ready` runs once the server is up, before the turn.
  std::string one_turn(const std::string& settings, const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::function<void(std::uint16_t port, const std::string& token)>& ready = {}) {
    std::filesystem::create_directories(data.path());
    std::ofstream(data.path() / "settings.json") << settings;
    auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
    EXPECT_EQ(added_code, 0) << added->out();
    const std::string token = token_of(added->out());

    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::uint16_t port = free_port();
    Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path());
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    EXPECT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.err();
    if (ready) ready(port, token);

    auto created = body_of(exchange(port, "POST", "/api/chats", token, "{}"));
    auto id_at = created.find("\"id\":\"");
    EXPECT_NE(id_at, std::string::npos) << created;
    const std::string id = created.substr(id_at + 6, created.find('"', id_at + 6) - id_at - 6);
    auto posted = exchange(port, "POST", "/api/chat", token,
                           R"({"chatId":")" + id + R"(","input":{"type":"text","text":"What is a cell?"}})");
    EXPECT_NE(posted.find(R"({"ok":true})"), std::string::npos) << posted;
    auto streamed = exchange(port, "GET", "/api/chats/" + id + "/stream", token);
    EXPECT_NE(streamed.find("event: done\ndata: {}\n\n"), std::string::npos) << streamed;

    // "done" follows the save; the file is read once the slot is free.
    std::string file;
    for (int i = 0; i < 200; ++i) {
      file = read_text(data.path() / "chats" / (id + ".json"));
      if (file.find("A cell is") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(15s), 0);
    return file;
  }
};

TEST_F(ChatProgram, ATurnOnTheAnthropicMessagesApi) {
  fakes::ScriptedServer api;
  api.answer_matching(std::string(kSubjectPrompt), fakes::sse_reply(fakes::MessagesStream().text({R"({"kind":"course","discipline":"biology","book":null})"}).finish("end_turn")));
  api.enqueue(fakes::sse_reply(fakes::MessagesStream().text({"A cell is ", "the unit of life."}).finish("end_turn"), 40));
  auto file = one_turn(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}}})",
                       {{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"ANTHROPIC_BASE_URL", api.base_url()}});
  EXPECT_NE(file.find("A cell is the unit of life."), std::string::npos) << file;
  const auto turn_requests = without_background(api.requests());
  ASSERT_EQ(turn_requests.size(), 1u);
  EXPECT_EQ(turn_requests[0].target, "/v1/messages");
  EXPECT_EQ(turn_requests[0].header("x-api-key"), "sk-ant-test");
}

TEST_F(ChatProgram, ATurnOnAnOpenAiCompatibleEndpoint) {
  fakes::ScriptedServer api;
  api.answer_matching(std::string(kSubjectPrompt), fakes::sse_reply(fakes::ChatCompletionsStream().text(R"({"kind":"course","discipline":"biology","book":null})").finish("stop")));
  api.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream().text("A cell is ").text("the unit of life.").finish("stop")));
  auto file = one_turn(R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"local-model"}}},
      "customProvider":{"baseUrl":")" + api.base_url() + R"(/v1","models":[{"id":"local-model","context":128000}]}})");
  EXPECT_NE(file.find("A cell is the unit of life."), std::string::npos) << file;
  const auto turn_requests = without_background(api.requests());
  ASSERT_EQ(turn_requests.size(), 1u);
  EXPECT_EQ(turn_requests[0].target, "/v1/chat/completions");
}

// The learner's ChatGPT plan: the account signed in at the real OpenID
// provider on the data folder's credential file, the program pointed at the
// provider and at the loopback model API by its two test settings.
TEST_F(ChatProgram, ATurnOnTheLearnersChatGptPlan) {
  namespace chatgpt = veltrani::providers::chatgpt;
  fakes::ResponsesBackend backend;
  VELTRANI_REQUIRE_OIDC_PEER(peer, backend.api_base());
  backend.set_token_check([&peer](std::string_view token) { return peer->token_active(token); });
  backend.set_models(R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"}]})");
  // Background work runs on the plan too (titles, subjects): it gets its own
  // answers, whichever moment it asks.
  backend.answer_matching(std::string(kSubjectPrompt),
                          fakes::sse_reply(fakes::ResponsesStream().text(R"({"kind":"course","discipline":"biology","book":null})").completed()));
  backend.answer_matching("You name learning sessions.", fakes::sse_reply(fakes::ResponsesStream().text("Cells").completed()));
  backend.enqueue_stream(fakes::ResponsesStream().text("A cell is ").text("the unit of life.").completed(), 40);
  {
    // Without a keyring the program keeps the tokens in this file too.
    veltrani::rt::Runtime runtime{2, 1};
    auto file = veltrani::store::ChatGptCredentialsFile(veltrani::core::DataDir(data.path()));
    auto manager = chatgpt::CredentialManager::create(file, peer->endpoints()).value();
    ASSERT_EQ(runtime.block_on(manager->connect(peer->browser())), std::nullopt);
  }

  auto file = one_turn(R"({"models":{"strong":{"model":{"provider":"chatgpt-subscription","id":"gpt-5"}}}})",
                       {{"VELTRANI_CHATGPT_ISSUER", peer->issuer()}, {"VELTRANI_CHATGPT_API_BASE", backend.api_base()}},
                       [](std::uint16_t port, const std::string& token) {
                         // The settings screen's catalog: what loads the plan's models.
                         auto view = body_of(exchange(port, "GET", "/api/models", token));
                         EXPECT_NE(view.find(R"("id":"gpt-5","name":"GPT-5","provider":"chatgpt-subscription")"),
                                   std::string::npos) << view;
                         EXPECT_NE(view.find(R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":true})"),
                                   std::string::npos) << view;
                       });
  EXPECT_NE(file.find("A cell is the unit of life."), std::string::npos) << file;
  const auto turns = without_background(backend.requests("/responses"));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].body.find(R"("model":"gpt-5")"), std::string::npos) << turns[0].body;
  const std::string bearer = turns[0].header("authorization").value_or("");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_TRUE(peer->token_active(bearer.substr(7))) << "the turn ran on a token the provider issued";
  EXPECT_EQ(backend.requests("/models").size(), 1u);
}

}  // namespace
