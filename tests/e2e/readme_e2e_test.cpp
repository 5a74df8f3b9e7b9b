// The README's first steps, pasted as a newcomer would: the shell blocks
// between its first-steps markers run with bash against the headless server
// on a fresh home, with an OpenAI-compatible endpoint faked on loopback. The
// README's own host, endpoint and model reach the commands only through the
// variables they read, so an edit that breaks a command breaks this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/openai_models.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;

constexpr std::string_view kBegin = "<!-- first-steps:begin -->";
constexpr std::string_view kEnd = "<!-- first-steps:end -->";
const std::vector<std::string> kReply = {"Cells are ", "the units ", "of life."};
constexpr std::string_view kModel = "fake-tutor-7b";

// The lines of every ```sh block between the markers; empty when the
// markers or the blocks are missing.
std::string first_steps(const std::string& readme) {
  const auto begin = readme.find(kBegin);
  const auto end = readme.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::istringstream lines(readme.substr(begin, end - begin));
  std::string script, line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!inside && line == "```sh") {
      inside = true;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      script += line + "\n";
    }
  }
  return script;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An endpoint that lists one model and answers every turn with the reply,
// slowly enough that a stream opened just after the message sees the turn
// still running; the title and subject calls get short answers of their own.
void play_endpoint(fakes::ScriptedServer& endpoint) {
  endpoint.set_responder([](const fakes::RecordedRequest& request) -> std::optional<fakes::Reply> {
    if (request.method == "GET" && request.target == "/v1/models") return fakes::models_list_reply({std::string(kModel)});
    if (request.target != "/v1/chat/completions") return fakes::error_reply(404, R"({"error":"not here"})");
    if (request.body.find(kSubjectPrompt) != std::string::npos) {
      return fakes::sse_reply(
          fakes::ChatCompletionsStream().text(R"({"kind":"course","discipline":"biology","book":null})").finish("stop"));
    }
    if (request.body.find("You name learning sessions.") != std::string::npos) {
      return fakes::sse_reply(fakes::ChatCompletionsStream().text("Cells").finish("stop"));
    }
    fakes::ChatCompletionsStream stream;
    for (const auto& piece : kReply) stream.text(piece);
    const std::string body = stream.finish("stop");
    auto reply = fakes::sse_reply(body, body.size() / 4 + 1);
    reply.gap = 400ms;
    return reply;
  });
}

// The headless server as `make run` leaves it: no device yet, its data in
// the user's data folder, one home shared with the shell that runs the steps.
class FirstSteps : public ::testing::Test {
 protected:
  FirstSteps() {
    std::filesystem::create_directories(work.path() / "build/release/apps/veltrani-serve");
    std::filesystem::create_symlink(VELTRANI_SERVE_BIN, work.path() / "build/release/apps/veltrani-serve/veltrani-serve");
    fresh_book_list(home.path() / "data" / "veltrani");
    play_endpoint(endpoint);
  }

  bool start() {
    port = free_port();
    // A key stored by the steps must never send the Messages API off this machine.
    server = std::make_unique<Program>(std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port)},
                                       home.path(), std::vector<std::pair<std::string, std::string>>{
                                                        {"ANTHROPIC_BASE_URL", endpoint.base_url()}});
    bool up = server->read_until("  stop:      Ctrl-C\n");
    EXPECT_TRUE(up) << server->out() << server->err();
    return up;
  }

  Ran run_steps(const std::string& script) {
    const std::string prologue = "set -euo pipefail\ncd '" + work.path().string() + "'\n";
    return run_tool({"timeout", "120", "bash", "-c", prologue + script},
                    {{"HOME", home.path().string()},
                     {"XDG_DATA_HOME", (home.path() / "data").string()},
                     {"no_proxy", "*"},
                     {"VELTRANI", "http://127.0.0.1:" + std::to_string(port)},
                     {"ENDPOINT", endpoint.base_url() + "/v1"},
                     {"MODEL", std::string(kModel)}});
  }

  Scratch home, work;
  fakes::ScriptedServer endpoint;
  std::uint16_t port = 0;
  std::unique_ptr<Program> server;
};

// Pasted twice against the same server and data folder, as a newcomer does
// whose first try ran before the server was up: each run makes its own
// device and takes a session of its own through a turn.
TEST_F(FirstSteps, TheReadmesCommandsTakeASessionThroughATurnEachTimeTheyArePasted) {
  const std::string script = first_steps(read_text(VELTRANI_README));
  ASSERT_NE(script.find("/api/chats/$ID/stream"), std::string::npos) << "no first steps between the markers:\n" << script;
  ASSERT_TRUE(start());

  std::string whole;
  for (const auto& piece : kReply) whole += piece;
  for (int paste = 1; paste <= 2; ++paste) {
    SCOPED_TRACE("paste " + std::to_string(paste));
    const std::size_t asked_before = endpoint.requests().size();
    const Ran ran = run_steps(script);
    ASSERT_EQ(ran.code, 0) << ran.err << "\n--- output:\n" << ran.out << "\n--- server:\n" << server->err();
    // The stream's part of the output: from its first event to "done".
    const auto from = ran.out.find("event: ");
    const auto done = ran.out.find("event: done\n");
    ASSERT_NE(from, std::string::npos) << ran.out;
    ASSERT_NE(done, std::string::npos) << ran.out;
    const std::string stream = ran.out.substr(from, done - from);
    EXPECT_NE(stream.find("\"text\":\"" + whole + "\""), std::string::npos) << stream;

    bool asked_the_model = false;
    const auto requests = endpoint.requests();
    for (std::size_t i = asked_before; i < requests.size(); ++i) {
      asked_the_model |= requests[i].target == "/v1/chat/completions" &&
                         requests[i].body.find(R"("model":")" + std::string(kModel) + "\"") != std::string::npos;
    }
    EXPECT_TRUE(asked_the_model) << "the turn went to the chosen model on the endpoint";
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

// A token step that fails stops the steps with a line that says what to
// do, before any request goes out with an empty token.
TEST_F(FirstSteps, AFailedTokenStepStopsTheSteps) {
  const std::string script = first_steps(read_text(VELTRANI_README));
  ASSERT_TRUE(start());
  // The device file cannot be written: a folder stands in its place.
  const auto devices = home.path() / "data" / "veltrani" / "remote-devices.json";
  std::filesystem::remove(devices);
  std::filesystem::create_directories(devices / "in-the-way");
  const std::size_t asked_before = endpoint.requests().size();

  const Ran ran = run_steps(script);
  EXPECT_NE(ran.code, 0) << ran.out;
  EXPECT_NE(ran.err.find("no device token was made: mend what the line above says, then paste this block again"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out.find("event: "), std::string::npos) << "no turn ran:\n" << ran.out;
  EXPECT_EQ(endpoint.requests().size(), asked_before) << "no endpoint was connected";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

// What the README says of the ETag holds: the same connect without it is
// refused, and the refusal stops the steps.
TEST_F(FirstSteps, ConnectingWithoutTheETagIsRefused) {
  std::string script = first_steps(read_text(VELTRANI_README));
  const std::string if_match = R"( -H "If-Match: $ETAG")";
  const auto at = script.find(if_match);
  ASSERT_NE(at, std::string::npos) << script;
  script.erase(at, if_match.size());
  ASSERT_TRUE(start());

  const Ran ran = run_steps(script);
  EXPECT_NE(ran.code, 0) << ran.out;
  EXPECT_NE(ran.err.find("409"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.find("event: "), std::string::npos) << "no turn ran:\n" << ran.out;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

}  // namespace
