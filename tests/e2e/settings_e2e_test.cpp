// A new user's first steps through the headless server with curl as the
// client: the Anthropic key pasted in, read back masked, its models listed
// in the catalog, the tutor's model chosen, and a first question answered by the Messages API (faked on
// loopback), its reply read off the turn stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;

class NewUser : public ServeProgram {
 protected:
  CurlReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"--request", method, "--header", "authorization: Bearer " + token};
    if (!body.empty()) {
      args.insert(args.end(), {"--header", "content-type: application/json", "--data-binary", body});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return curl(std::move(args));
  }

  std::string token;
  std::uint16_t port = 0;
};

TEST_F(NewUser, PastesAKeyChoosesAModelAndGetsAnAnswer) {
  fakes::ScriptedServer api;
  api.answer_matching(std::string(kSubjectPrompt), fakes::sse_reply(fakes::MessagesStream().text({R"({"kind":"course","discipline":"biology","book":null})"}).finish("end_turn")));
  // Slow enough that the turn is still running when its stream is opened
  // (a stream opened later replays the frames kept so far).
  auto reply = fakes::sse_reply(fakes::MessagesStream().text({"A cell is ", "the unit of life."}).finish("end_turn"), 40);
  reply.gap = 100ms;
  api.enqueue(std::move(reply));

  auto [added_code, added] = run(with_data({"--add-device", "Laptop"}));
  ASSERT_EQ(added_code, 0) << added->out();
  token = token_of(added->out());

  ::unsetenv("ANTHROPIC_API_KEY");
  ::setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
  port = free_port();
  Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path());
  ::unsetenv("ANTHROPIC_BASE_URL");
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.err();

  // Before the key, the Anthropic models are neither listed nor can be chosen.
  const std::string anthropic_row = R"({"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","keyPresent":)";
  auto empty_catalog = call("GET", "/api/models");
  EXPECT_EQ(empty_catalog.status, 200);
  EXPECT_TRUE(empty_catalog.body.starts_with(R"({"models":[],)")) << empty_catalog.body;
  EXPECT_NE(empty_catalog.body.find(anthropic_row + "false}"), std::string::npos) << empty_catalog.body;
  const std::string models = R"({"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}})";
  auto early = call("PUT", "/api/settings/models", models);
  EXPECT_EQ(early.status, 400) << early.body;

  const std::string key = "sk-ant-e2e-0123456789";
  auto put = call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":" )" + key + R"(\n"})");
  EXPECT_EQ(put.status, 200) << put.body;
  auto listed = call("GET", "/api/keys");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"({"id":"ANTHROPIC_API_KEY","info":"Anthropic","present":true,)"
                             R"("masked":{"last4":"6789","length":21},"source":"file","shadowedByEnv":false})"),
            std::string::npos)
      << listed.body;
  EXPECT_EQ(listed.body.find(key), std::string::npos) << "no reply holds the key";
  EXPECT_EQ(call("GET", "/api/security").body, R"({"secretStorage":"file","keychainName":null})");
  auto catalog = call("GET", "/api/models");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_NE(catalog.body.find(anthropic_row + "true}"), std::string::npos) << catalog.body;
  for (const char* id : {"claude-opus-4-1", "claude-sonnet-4-5", "claude-haiku-4-5"}) {
    EXPECT_NE(catalog.body.find(std::string(R"({"id":")") + id + R"(","name":)"), std::string::npos) << catalog.body;
  }
  EXPECT_EQ(catalog.body.find(key), std::string::npos) << "no reply holds the key";

  auto chosen = call("PUT", "/api/settings/models", models);
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_NE(chosen.body.find(R"("models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}})"),
            std::string::npos)
      << chosen.body;

  auto created = call("POST", "/api/chats", "{}");
  auto id_at = created.body.find("\"id\":\"");
  ASSERT_NE(id_at, std::string::npos) << created.body;
  const std::string id = created.body.substr(id_at + 6, created.body.find('"', id_at + 6) - id_at - 6);
  auto posted = call("POST", "/api/chat", R"({"chatId":")" + id + R"(","input":{"type":"text","text":"What is a cell?"}})");
  EXPECT_EQ(posted.body, R"({"ok":true})");
  auto streamed = curl({"--no-buffer", "--header", "authorization: Bearer " + token,
                        "http://127.0.0.1:" + std::to_string(port) + "/api/chats/" + id + "/stream"});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("the unit of life."), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("event: done\ndata: {}\n\n"), std::string::npos) << streamed.body;

  const auto turn_requests = without_background(api.requests());
  ASSERT_EQ(turn_requests.size(), 1u);
  EXPECT_EQ(turn_requests[0].header("x-api-key"), key);
  EXPECT_NE(turn_requests[0].body.find(R"("model":"claude-sonnet-4-5")"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(15s), 0);
  EXPECT_EQ(server.out().find(key), std::string::npos) << "the key is never logged";
  EXPECT_EQ(server.err().find(key), std::string::npos) << "the key is never logged";
  // Only the credential file holds it (no keyring here).
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "auth.json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find(key), std::string::npos) << entry.path();
  }
}

}  // namespace
