// A cram sheet through the headless server program: written by the
// Anthropic Messages API faked on loopback from a map on disk, then listed,
// read, drilled and deleted with curl, the missed drill item back in
// "review.json".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fakes = veltrani::fakes;
using veltrani::core::Json;

class CramProgram : public RunningServer {};

Json parsed(const CurlReply& reply) {
  auto value = veltrani::core::parse_json(reply.body);
  EXPECT_TRUE(value) << reply.body << reply.log;
  return value ? *value : Json();
}

TEST_F(CramProgram, ASheetIsWrittenListedReadDrilledAndDeleted) {
  fakes::ScriptedServer api;
  const std::string answer =
      R"({"sections":[{"heading":"Membranes","markdown":"- **Osmosis**: water moves toward more solute.","nodeIds":["prop_osmosis"]}],)"
      R"("drill":[{"nodeId":"prop_osmosis","prompt":"Which way does water move?","answer":"Toward more solute."}]})";
  api.enqueue(fakes::sse_reply(
      fakes::MessagesStream(120).text({"```json\n", answer.substr(0, 40), answer.substr(40), "\n```"}).finish("end_turn", 30)));

  std::filesystem::create_directories(data.path() / "graph");
  std::ofstream(data.path() / "settings.json")
      << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}}})";
  std::ofstream(data.path() / "graph" / "nodes.jsonl")
      << R"({"id":"prop_osmosis","name":"Osmosis","statement":"Water crosses a membrane toward the higher solute concentration.","discipline":"biology"})"
      << "\n";
  ASSERT_TRUE(start({{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"ANTHROPIC_BASE_URL", api.base_url()}}));

  auto created = call("POST", "/api/review/cram", {"--data", R"({"minutes":5})"});
  ASSERT_EQ(created.status, 201) << created.body << created.log;
  Json sheet = parsed(created);
  const std::string id = sheet["id"];
  EXPECT_TRUE(id.starts_with("cram_")) << id;
  EXPECT_EQ(sheet["minutes"], 5);
  EXPECT_EQ(sheet["sourceNodeIds"], Json::array({"prop_osmosis"}));
  EXPECT_EQ(sheet["sections"][0]["heading"], "Membranes");
  EXPECT_NE(sheet["sheetMarkdown"].get<std::string>().find("## Membranes\n\n- **Osmosis**"), std::string::npos);
  EXPECT_EQ(sheet["drill"][0]["id"], "d1");
  EXPECT_EQ(sheet["usage"]["inputTokens"], 120);
  EXPECT_EQ(sheet["usage"]["outputTokens"], 30);
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("[prop_osmosis] Osmosis"), std::string::npos);
  EXPECT_NE(requests[0].body.find("at most 300 words"), std::string::npos);

  Json listed = parsed(call("GET", "/api/review/cram"));
  ASSERT_EQ(listed["sheets"].size(), 1u);
  EXPECT_EQ(listed["sheets"][0]["id"], id);
  EXPECT_FALSE(listed["sheets"][0].contains("drill"));
  EXPECT_EQ(parsed(call("GET", "/api/review/cram/" + id)), sheet);

  auto drilled = call("POST", "/api/review/cram/" + id + "/drill",
                      {"--header", "content-type: application/json", "--data",
                       R"({"results":[{"drillId":"d1","gotIt":false}]})"});
  EXPECT_EQ(drilled.status, 200) << drilled.body;
  EXPECT_EQ(drilled.body, R"({"demoted":1})");
  std::ifstream review(data.path() / "review.json");
  const std::string review_text((std::istreambuf_iterator<char>(review)), {});
  EXPECT_NE(review_text.find("\"cram:" + id + ":d1\""), std::string::npos) << review_text;

  EXPECT_EQ(call("DELETE", "/api/review/cram/" + id).status, 204);
  auto gone = call("GET", "/api/review/cram/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"unknown cram sheet","code":"not_found"})");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

}  // namespace
