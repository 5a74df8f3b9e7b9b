// A whole turn replayed from a fixture record to the record it saves, with
// time and randomness fixed: the golden file is what the session file will
// hold after such a turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/testing/test_turn.h"
#include "agents/tools/dispatch.h"
#include "agents/tools/probe_done.h"
#include "agents/tools/question.h"
#include "agents/turn/run.h"

namespace veltrani::agents::turn {
namespace {

using namespace testing;

// A file that cannot be opened reads as an empty string. For the golden file that shows up as a
// failed comparison which prints the actual record.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two scripted replies make two steps: the first dispatches research and lets the turn go on, the
// second ends the probe.
TEST(TurnReplay, AProbeThatResearchesAndConcludesSavesTheGoldenRecord) {
  const std::filesystem::path dir(VELTRANI_TESTDATA_DIR);
  auto rec = store::SessionRecord::from_json(core::parse_json(read(dir / "turn_replay.json")).value()).value();

  TurnHarness h;
  BuiltAgent agent = agent_for(rec, {});
  agent.tools.register_tool(QuizTool::probe(agent.scope));
  agent.tools.register_tool(AskTool::create(agent.scope));
  agent.tools.register_tool(std::make_shared<ProbeDoneTool>(agent.scope));
  agent.tools.register_tool(std::make_shared<DispatchTool>(JobKind::Research));
  // Handed over before the run starts, so the turn can take it ahead of its first model request.
  store::MarkerMessage result = marker("steer-job_0", "subagent-steer", "[Research result] Light drives ATP synthesis.",
                                      "2025-12-31T09:04:30.000Z");
  result.details = Json{{"jobId", "job_0"}};
  h.steer->hand(result);

  fakes::ScriptedTurn first = reply(
      {engine::ThinkingPart{"They know ATP; check the light reactions.", "sig-1"},
       text("Good. I'll have the details of the light reactions checked while we go on.\n\nOne moment."),
       call("call_r1", "research", Json{{"question", "How do light reactions produce ATP?"}})},
      std::nullopt, {std::nullopt, 1200, 80, 900, 0});
  // Placed before the reply's other events, so that the window of 200000 is already pending when
  // the first reply is stamped.
  first.events.insert(first.events.begin(), engine::event::ContextWindow{200000});
  h.engine->enqueue(first);
  // Text and "probe_done" in one reply give both things a stop needs, shown text and a finished
  // probe, so the turn completes without a third request.
  h.engine->enqueue(reply({text("That is enough to plan from."),
                           call("call_p1", "probe_done",
                                Json::parse(R"({"assessment":{"strands":[{"strand":"ATP","assessment":"solid"},)"
                                            R"({"strand":"light reactions","assessment":"unknown"}]}})"))},
                          std::nullopt, {std::nullopt, 1500, 60, 1100, 0}));

  const TurnOutcome out = h.run(agent, rec);
  EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
  EXPECT_TRUE(out.probe_concluded_in_turn);
  // A steer is listed as taken after a successful save; a failed save would list it as unsaved.
  EXPECT_EQ(out.steers_taken, std::vector<std::string>{"steer-job_0"});

  const auto saved = h.sink.saved();
  // An assertion, since the next lines index the first saved record.
  ASSERT_EQ(saved.size(), 1u);
  // The golden file ends in a line break, which is added to the dump here.
  const std::string actual = core::dump_pretty(store::to_json(saved[0])).value() + "\n";
  const std::string expected = read(dir / "turn_replay.expected.json");
  EXPECT_EQ(actual, expected) << actual;
}

}  // namespace
}  // namespace veltrani::agents::turn
