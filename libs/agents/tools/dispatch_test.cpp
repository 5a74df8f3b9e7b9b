#include "agents/tools/dispatch.h"

#include <gtest/gtest.h>

#include "agents/tools/testing/recording_dispatcher.h"
#include "agents/tools/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "tools/framework/registry.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// The order matters: the first test pairs these by index with its lists of names and opening
// sentences.
constexpr JobKind kAll[] = {JobKind::Research, JobKind::Demo, JobKind::Visual, JobKind::Pdf};

TEST(DispatchTool, SlotsAndDescriptions) {
  const char* names[] = {"research", "demo", "visual", "pdf"};
  const char* openings[] = {
      "Dispatch a background web-research agent with ONE specific question plus a sentence or two of context.",
      "Dispatch a background builder that makes a self-contained interactive demo",
      "Dispatch a background figure-maker that hand-authors one precise SVG figure",
      "Dispatch a background reader over a PDF the learner attached to this session",
  };
  const std::string common_start = " This call resolves immediately and your turn continues";
  // Holds the shared tail as first seen, on the research tool; the other three must end in exactly
  // the same text, so a change made for one kind alone fails here.
  std::optional<std::string> common;
  for (std::size_t i = 0; i < 4; ++i) {
    DispatchTool tool(kAll[i]);
    EXPECT_EQ(tool.name(), names[i]);
    EXPECT_EQ(parse_job_kind(names[i]), kAll[i]);
    EXPECT_EQ(tool.execution_class(), tools::ExecutionClass::Job);
    EXPECT_FALSE(tool.sequential());
    EXPECT_EQ(tool.timeout(), std::chrono::seconds(30));
    auto d = tool.description();
    EXPECT_TRUE(d.starts_with(openings[i])) << names[i];
    // The searched text begins with the joining space, so `at` is the position of that space and
    // the character before it is the last one of the kind's own text.
    auto at = d.find(common_start);
    ASSERT_NE(at, std::string::npos) << names[i];
    EXPECT_NE(d[at - 1], ' ');  // one space joins the two texts
    if (!common) common = d.substr(at);
    EXPECT_EQ(d.substr(at), *common) << names[i];
  }
  // Names are matched with their case, so the capitalised form is no tool name.
  EXPECT_FALSE(parse_job_kind("Research"));
}

// The full text is compared for one kind, which fixes the order of the keys and shows that
// "context" has neither a minimum length nor a place in "required". The table then covers the
// other kinds by behaviour.
TEST(DispatchTool, SchemasPerKind) {
  EXPECT_EQ(compact(DispatchTool(JobKind::Research).input_schema()),
            R"({"type":"object","properties":{"question":{"type":"string","minLength":1,"description":"ONE specific, )"
            R"(self-contained question."},"context":{"type":"string","description":"A sentence or two of context — )"
            R"(the researcher sees nothing else of the lesson."}},"required":["question"]})");
  struct Case {
    JobKind kind;
    const char* args;
    bool valid;
  };
  // The rows separate two rules: a required key must be present (a demo without a title fails) and
  // its text must not be empty (a visual with an empty brief fails). An optional text may be
  // empty, and unknown keys such as "lesson" are accepted.
  const Case cases[] = {
      {JobKind::Research, R"({"question":"Is X still true?"})", true},
      {JobKind::Research, R"({"question":""})", false},
      {JobKind::Research, R"({"question":"q","context":"","lesson":"extra keys pass"})", true},
      {JobKind::Demo, R"({"title":"Pendulum","brief":"b"})", true},
      {JobKind::Demo, R"({"brief":"b"})", false},
      {JobKind::Visual, R"({"brief":"a right triangle"})", true},
      {JobKind::Visual, R"({"brief":""})", false},
      {JobKind::Pdf, R"({"path":"att_1/notes.pdf","question":"q"})", true},
      {JobKind::Pdf, R"({"path":"","question":"q"})", false},
      {JobKind::Pdf, R"({"path":"att_1/notes.pdf"})", false},
  };
  for (const auto& c : cases) {
    auto ok = tools::validate::validate_arguments(DispatchTool(c.kind).input_schema(), json(c.args));
    EXPECT_EQ(ok.has_value(), c.valid) << c.args;
  }
}

TEST(DispatchTool, RunThroughTheRegistryIsAWiringErrorAndDispatchesNothing) {
  rt::Runtime runtime{1, 1};
  tools::ToolRegistry registry;
  RecordingDispatcher dispatcher;
  for (auto kind : kAll) registry.register_tool(std::make_shared<DispatchTool>(kind));
  // The arguments satisfy the research schema, so the error expected below comes from the tool's
  // `run` and not from a missing question.
  auto out = runtime.block_on(
      registry.execute("research", json(R"({"question":"q"})"), rt::CancellationToken()));
  EXPECT_TRUE(out.is_error);
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(std::get<engine::TextPart>(out.content[0]).text,
            "Internal wiring error: job-dispatch tools are executed by the turn orchestrator, not the registry guard.");
  EXPECT_TRUE(out.details.is_null());
  EXPECT_EQ(dispatcher.calls(), 0u);
}

// The recording fake keeps the contract the turn loop relies on.
TEST(RecordingDispatcher, OneJobPerSessionAndCall) {
  RecordingDispatcher d;
  auto pdf_input = json(R"({"path":"../other/x.pdf","question":"q"})");
  // The repeated pair of chat and call answers the first job's id. The same call id in another
  // chat is a new pair and gets "job_2", so the call id alone does not identify a job.
  EXPECT_EQ(d.dispatch("pdf", "chat_a", "call_1", pdf_input), "job_1");
  EXPECT_EQ(d.dispatch("pdf", "chat_a", "call_1", pdf_input), "job_1");
  EXPECT_EQ(d.dispatch("research", "chat_b", "call_1", json(R"({"question":"q"})")), "job_2");
  ASSERT_EQ(d.jobs().size(), 2u);
  // The path is handed on as the model wrote it; confining it is the job's part.
  EXPECT_EQ(d.jobs()[0].input, pdf_input);
  // Calls and jobs are counted apart: three calls so far, of which the repeated one added no job.
  EXPECT_EQ(d.calls(), 3u);
  // After this a new pair answers the error text and the job list stays at two, as the contract
  // asks when nothing could be recorded.
  d.fail_with("could not store the job record");
  EXPECT_EQ(d.dispatch("demo", "chat_a", "call_2", json("{}")),
            std::unexpected(std::string("could not store the job record")));
  EXPECT_EQ(d.jobs().size(), 2u);
}

}  // namespace
}  // namespace veltrani::agents
