// The knowledge-base server over the store-backed source, driven by the
// official MCP client (tests/mcp_client/kb.test.mjs under node's runner).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "api/kb/kb.h"
#include "api/kb_source.h"
#include "api/testing/test_support.h"
#include "core/data_dir.h"
#include "platform/rt/runtime.h"
#include "store/graph/model.h"
#include "store/graph/store.h"
#include "store/review/store.h"
#include "store/session/record.h"
#include "store/session/store.h"

namespace veltrani::api::kb_mcp {
namespace {

namespace fs = std::filesystem;

// Only the exact value "true" counts. An unset variable is a null pointer, so it is tested before
// a string is made from it.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Used both to fill the store and as KB_SESSIONS for the script, so that the two sides expect the
// same number.
constexpr int kSessions = 55;

TEST(KbWithMcpClient, AnOutsideAssistantReadsTheLearnersKnowledge) {
  const fs::path dir(VELTRANI_MCP_CLIENT_DIR);
  // Needs both the installed client package and a node on the PATH; the shell's "command -v" exits
  // with 0 when it finds one.
  const bool installed = fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk") &&
                         std::system("command -v node >/dev/null 2>&1") == 0;
  if (!installed) {
    // Ends the test as a failure, so that a missing tool cannot pass as a skip in CI.
    if (in_ci()) FAIL() << "node or the MCP client is not installed (scripts/install-deps)";
    GTEST_SKIP() << "node or the MCP client is not installed (run scripts/install-deps)";
  }

  api::testing::TempDir data;
  core::DataDir folder(data.path());
  auto graph = std::make_shared<store::GraphStore>(folder);
  auto chats = std::make_shared<store::ChatStore>(folder);
  auto review = std::make_shared<store::ReviewStore>(folder.review_file());
  // Ids run from s00 to s54, and session 7 has an empty title. The day 1 + i % 28 stays valid in
  // May and wraps: s27 gets the 28th and s28 the 1st again, so some sessions share an update time.
  for (int i = 0; i < kSessions; ++i) {
    auto doc = core::parse_json(fmt::format(
        R"({{"id": "s{:02}", "title": "{}", "createdAt": "2024-05-01T10:00:00.000Z",
            "updatedAt": "2024-05-{:02}T10:00:00.000Z", "messages": [
            {{"role": "user", "id": "u1", "content": "What is osmosis?"}},
            {{"role": "assistant", "id": "a1", "content": [{{"type": "text", "text": "Osmosis moves water."}}]}}]}})",
        i, i == 7 ? "" : fmt::format("Session {}", i), 1 + i % 28));
    ASSERT_TRUE(doc);
    auto record = store::SessionRecord::from_json(std::move(*doc));
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(chats->save(*record));
  }
  store::NodeLine node;
  node.id = "n1";
  node.name = "Osmosis";
  node.statement = "Osmosis moves water across a membrane.";
  // Points at the answer "a1" of session "s00", which the loop above stored.
  node.provenance.push_back({"s00", "a1"});
  ASSERT_TRUE(graph->append_node_lines(std::span<const store::NodeLine>(&node, 1)));

  rt::Runtime rt{3, 2};
  auto source = std::make_shared<kb_source::StoreKnowledge>(graph, chats, review);
  auto token = mint_token();
  ASSERT_TRUE(token);
  auto started = rt.block_on(kb::server::start("127.0.0.1", 0, core::Secret::from_text(*token), source));
  ASSERT_TRUE(started) << started.error().message();

  // The port was chosen by the system, so the script learns it, with the token, from its
  // environment. Standard error joins the pipe, so that node's own complaints reach the output
  // too.
  std::string command = fmt::format("cd '{}' && KB_URL='http://127.0.0.1:{}/mcp' KB_TOKEN='{}' KB_SESSIONS={} "
                                    "node --test --test-reporter=tap kb.test.mjs 2>&1",
                                    dir.string(), started->port(), *token, kSessions);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called after the output is read to its end; waiting earlier could leave node blocked on a full
  // pipe.
  const int status = ::pclose(pipe);
  std::printf("%s", output.c_str());
  EXPECT_EQ(status, 0) << output;
  // An exit status of 0 does not tell how many tests ran, so the count in the summary is checked
  // too. It must change along with the number of tests in the script.
  EXPECT_NE(output.find("pass 7"), std::string::npos) << output;
  rt.block_on(kb::server::KbHandle::shutdown(std::move(*started)));
}

}  // namespace
}  // namespace veltrani::api::kb_mcp
