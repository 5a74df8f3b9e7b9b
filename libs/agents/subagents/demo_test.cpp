/*
 * Checks the demo agent from its fixed texts up to whole jobs. The first tests compare the prompt,
 * the tool descriptions and schemas and the report with exact strings. The job tests queue the
 * model's replies, dispatch a job through a real SubagentRunner, wait for its closed record and
 * compare the result, the tool answers in the recorded requests and the number of verification
 * runs. Replies must be queued before the dispatch, since the job starts to consume them from then
 * on.
 */
#include "agents/subagents/demo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/subagents/runner.h"
#include "agents/subagents/testing/scripted_verify.h"
#include "agents/subagents/testing/test_support.h"

namespace veltrani::agents::subagents::demo {
namespace {

using core::Json;
using testing::reply;
using testing::ScriptedVerifyRunner;
using testing::turn_of;

// Opened in binary mode so that line ends are compared as stored. A file that can't be opened
// reads as empty, which then fails the comparison.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This page is 24 bytes long, the number the write tool's answer is checked against below.
const std::string kClean = "<!doctype html><p>ok</p>";
// The scripted runner answers this page with one console error, "bad value", which the failure
// texts below quote.
const std::string kNoisy = "<!doctype html><script>console.error('bad value')</script>";

TEST(DemoPrompt, IsTheFixedText) {
  EXPECT_EQ(kSystemPrompt.size(), 1149u);
  EXPECT_EQ(kSystemPrompt, golden("demo_prompt.txt"));
}

TEST(DemoTools, DescribeThemselvesAndTheirArguments) {
  auto state = std::make_shared<DemoState>();
  WriteDemoTool write(state);
  RunDemoTool run(state, std::make_shared<UnavailableVerifyRunner>());
  EXPECT_EQ(write.description(),
            "Store the demo's full HTML document (a complete, self-contained single file). Overwrites any previous "
            "version. After writing, TEST it with run_demo \u2014 an untested demo is never delivered.");
  // The comparison is on the dumped text, so the order of the keys counts as well.
  EXPECT_EQ(core::dump_compact(write.input_schema()).value(),
            R"({"type":"object","properties":{"html":{"type":"string","description":"The complete single-file HTML )"
            R"(document."}},"required":["html"]})");
  EXPECT_TRUE(run.description().starts_with("Headlessly verify the stored demo: loads it in a hidden webview page"));
  EXPECT_TRUE(run.description().ends_with("its value reported \u2014 use it to verify behavior, not just the absence "
                                          "of errors."));
  EXPECT_EQ(core::dump_compact(run.input_schema()).value(),
            R"({"type":"object","properties":{"probe":{"type":"string","description":"Optional JS expression to )"
            R"(evaluate in the page."}},"required":[]})");
  EXPECT_EQ(run.timeout(), std::chrono::seconds(30));
  // WriteDemoTool declares no timeout of its own; this value comes from its base class.
  EXPECT_EQ(write.timeout(), std::chrono::seconds(30));
}

// Twelve console errors show the cap: the heading says 12, e1 to e10 are listed and two are
// counted as more. There are no page errors, so their heading is missing, and the probe value "7"
// must not appear in a failed report.
TEST(DemoReport, ListsEachKindCappedAtTen) {
  VerifyReport many;
  for (int i = 1; i <= 12; ++i) many.console_errors.push_back("e" + std::to_string(i));
  many.failed_requests = {"https://x.invalid/a"};
  many.probe_value = "7";
  std::string want = "FAILED:\nconsole errors (12):";
  for (int i = 1; i <= 10; ++i) want += "\n  - e" + std::to_string(i);
  want += "\n  \u2026 and 2 more\nfailed requests (1):\n  - https://x.invalid/a"
          "\nFix these and re-test until the run is clean before finishing.";
  EXPECT_EQ(format_report(many), want);

  VerifyReport page;
  page.page_errors = {"Error: boom"};
  EXPECT_EQ(format_report(page),
            "FAILED:\npage errors (1):\n  - Error: boom\nFix these and re-test until the run is clean before finishing.");
  VerifyReport clean;
  EXPECT_EQ(format_report(clean), "PASSED: no console errors, no page errors, no failed requests.");
  clean.probe_value = "42";
  EXPECT_EQ(format_report(clean), "PASSED: no console errors, no page errors, no failed requests.\nProbe value: 42");
}

class VerifyContract : public ::testing::Test {
 protected:
  rt::Runtime rt{1, 1};
};

// The scripted runner has to pass the same contract checks as any runner, or the job tests would
// rest on a fake that behaves differently. Once set to not ready, it must answer as the
// unavailable runner does.
TEST_F(VerifyContract, TheScriptedRunnerKeepsIt) {
  auto runner = ScriptedVerifyRunner::playing_contract();
  testing::expect_verify_contract(*runner, rt);
  runner->set_ready(false);
  testing::expect_unready_contract(*runner, rt);
  UnavailableVerifyRunner unavailable;
  testing::expect_unready_contract(unavailable, rt);
}

engine::ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}
engine::ToolCall write(std::string id, const std::string& html) { return call(std::move(id), "write_demo", Json{{"html", html}}); }

// The engine and the verification runner live as long as the fixture, so their request and run
// counts add up over the jobs of one test.
class DemoJobTest : public testing::JobsFixture {
 protected:
  DemoJobTest() { deps_value.verify = runner; }

  // The default title and brief carry outer blanks so that the trimming is exercised. A new
  // SubagentRunner is built from deps() for each job, which lets a test replace
  // `deps_value.verify` before calling this.
  store::JobRecord run_job(Json input = Json{{"title", " Waves "}, {"brief", " Two sliders. "}}) {
    jobs_runner = std::make_shared<SubagentRunner>(deps(), rt.executor());
    // The counter gives each job of a test its own call id: "call_1", "call_2" and so on.
    auto id = jobs_runner->dispatch("demo", "chat_1", "call_" + std::to_string(++calls), std::move(input));
    EXPECT_TRUE(id);
    last_id = id.value_or("");
    return closed(last_id);
  }
  // The text of tool result `index` in the last message of request `request`.
  std::string result_text(std::size_t request, std::size_t index = 0) {
    // Kept in a local because `part` and `result` refer into it until the text has been built.
    const auto requests = engine->requests();
    // Results travel in the request after the reply that asked for them: request 1 ends with the
    // results of the first reply, request 2 with those of the second. An index out of range throws
    // and fails the test.
    const auto& part = requests.at(request).messages.back().content.at(index);
    const auto& result = std::get<engine::ToolResult>(part);
    return (result.is_error ? "error: " : "") + std::get<engine::TextPart>(result.content.at(0)).text;
  }

  std::shared_ptr<ScriptedVerifyRunner> runner = ScriptedVerifyRunner::playing_contract();
  std::shared_ptr<SubagentRunner> jobs_runner;
  std::string last_id;
  int calls = 0;
};

// Write, test, finish: the tool's run was clean and the page did not change afterwards, so the
// gate adds no run of its own. One recorded run and no "final verification" line show this.
TEST_F(DemoJobTest, ACleanRunOfTheFinalPagePassesWithoutARerun) {
  engine->enqueue(turn_of(reply("", {write("w1", kClean)})));
  engine->enqueue(turn_of(reply("", {call("r1", "run_demo", Json{{"probe", "window.n"}})})));
  engine->enqueue(turn_of(reply("Shows a wave.")));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  EXPECT_EQ(core::dump_compact(*r.result).value(),
            R"({"title":"Waves","html":"<!doctype html><p>ok</p>","tested":true,"notes":"Shows a wave."})");
  EXPECT_EQ(engine->requests()[0].messages[0], engine::Message::user_text("Title: Waves\n\nBrief:\nTwo sliders."));
  EXPECT_EQ(result_text(1), "Demo stored (24 bytes). Now test it with run_demo before finishing.");
  EXPECT_EQ(result_text(2), "PASSED: no console errors, no page errors, no failed requests.");
  EXPECT_EQ(runner->runs().size(), 1u);
  const auto lines = activities(last_id);
  EXPECT_NE(std::ranges::find(lines, "running run_demo"), lines.end());
  EXPECT_EQ(std::ranges::find(lines, "final verification"), lines.end());
}

// `runs` counts the model's runs and the gate's together. Writing the same text again still costs
// a second run, because each write clears the verdict. A page that was not tested gets just the
// gate's run, and with no page stored run_demo answers without reaching the runner, hence 0.
TEST_F(DemoJobTest, ThePageMustBeTheOneThatRanClean) {
  struct Case {
    std::string name;
    std::vector<std::vector<engine::ToolCall>> rounds;
    std::size_t runs;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"rewritten after the clean run, same text", {{write("w1", kClean)}, {call("r", "run_demo")}, {write("w2", kClean)}},
       2, std::nullopt},
      {"edited after the clean run", {{write("w1", kClean)}, {call("r", "run_demo")}, {write("w2", kNoisy)}}, 2,
       "final verification found problems \u2014 FAILED:\nconsole errors (1):\n  - bad value\nFix these and re-test "
       "until the run is clean before finishing."},
      {"the last run found problems", {{write("w1", kNoisy)}, {call("r", "run_demo")}}, 2,
       "final verification found problems \u2014 FAILED:\nconsole errors (1):\n  - bad value\nFix these and re-test "
       "until the run is clean before finishing."},
      {"never tested", {{write("w1", kClean)}}, 1, std::nullopt},
      {"never written", {{call("r", "run_demo")}}, 0, "the builder never wrote a demo"},
  };
  for (const auto& c : cases) {
    // The runner is shared by the cases, so each one is measured by the difference.
    const std::size_t before = runner->runs().size();
    for (const auto& round : c.rounds) engine->enqueue(turn_of(reply("", round)));
    // A reply without tool calls, which ends the loop and supplies the notes.
    engine->enqueue(turn_of(reply("Notes.")));
    auto r = run_job();
    EXPECT_EQ(runner->runs().size() - before, c.runs) << c.name;
    if (c.failure) {
      EXPECT_EQ(r.status, store::JobStatus::Error) << c.name;
      EXPECT_EQ(r.result->at("notes"), "FAILED: " + *c.failure) << c.name;
      // A failed job's result keeps the "html" key but leaves it empty, so the rejected page does
      // not get out.
      EXPECT_EQ(r.result->at("html"), "") << c.name;
    } else {
      EXPECT_EQ(r.status, store::JobStatus::Done) << c.name;
      EXPECT_EQ(r.result->at("notes"), "Notes.") << c.name;
      // The gate's own run carries no probe.
      EXPECT_EQ(runner->runs().back().second, std::nullopt) << c.name;
    }
  }
}

TEST_F(DemoJobTest, TheHeadlessServerFailsHonestly) {
  // Replaced before run_job(), which reads the dependencies when it builds the runner.
  deps_value.verify = std::make_shared<UnavailableVerifyRunner>();
  engine->enqueue(turn_of(reply("", {write("w1", kClean)})));
  engine->enqueue(turn_of(reply("", {call("r1", "run_demo")})));
  engine->enqueue(turn_of(reply("Done.")));
  auto r = run_job();
  EXPECT_EQ(r.status, store::JobStatus::Error);
  // The unavailable runner is an ordinary error answer to the model: the loop goes on to "Done."
  // and it is the gate that fails the job.
  EXPECT_EQ(result_text(2), "error: run_demo: " + std::string(UnavailableVerifyRunner::kMessage) +
                                ". The demo cannot be verified in this build.");
  EXPECT_EQ(r.result->at("notes"), "FAILED: verification impossible: the verification runner is unavailable: " +
                                       std::string(UnavailableVerifyRunner::kMessage));
  EXPECT_EQ(activities(last_id).back(), "failed");
}

TEST_F(DemoJobTest, MisuseIsAnsweredAndTheLoopGoesOn) {
  // The queued failure goes to the first call that reaches the runner. That is r1, because r0 is
  // answered while no page is stored yet.
  runner->queue_demo(std::unexpected(VerifyError{VerifyError::Kind::RunFailed, "the page never reported"}));
  // The four calls run in this order, and their results are read below by index: r0 is 0, w0 is 1,
  // w1 is 2 and r1 is 3. The blank w0 stores nothing, so w1 is the first page.
  engine->enqueue(turn_of(reply("", {call("r0", "run_demo"), write("w0", " \n "), write("w1", kClean),
                                     call("r1", "run_demo")})));
  engine->enqueue(turn_of(reply("Draft notes.", {call("r2", "run_demo")})));
  // One reply above, one draft and these 22 make 24, the whole turn budget, and each of them asks
  // for a tool, so the loop can't finish by itself.
  for (int i = 0; i < 22; ++i) engine->enqueue(turn_of(reply("", {call("x" + std::to_string(i), "run_demo")})));
  auto r = run_job();
  EXPECT_EQ(result_text(1, 0), "error: run_demo: no demo is stored yet \u2014 write_demo first.");
  EXPECT_EQ(result_text(1, 1), "error: write_demo: the html document is empty \u2014 nothing stored.");
  EXPECT_EQ(result_text(1, 3), "error: run_demo: the verification run failed (the page never reported); retrying may help.");
  // The budget of 24 ran out on a page that ran clean: delivered.
  ASSERT_EQ(r.status, store::JobStatus::Done);
  EXPECT_EQ(engine->requests().size(), 24u);
  // The 22 later replies have empty text, so the latest text that is not blank is still the draft.
  EXPECT_EQ(r.result->at("notes"), "Draft notes.");

  // A title that is blank after trimming and a brief that is missing fail alike. No replies are
  // queued, as the job ends before it calls the model.
  for (const Json& input : {Json{{"title", " "}, {"brief", "b"}}, Json{{"title", "t"}}}) {
    EXPECT_EQ(run_job(input).result->at("notes"), "FAILED: the dispatch carried no title/brief");
  }
}

}  // namespace
}  // namespace veltrani::agents::subagents::demo
