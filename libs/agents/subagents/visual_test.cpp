#include "agents/subagents/visual.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/subagents/runner.h"
#include "agents/subagents/testing/scripted_verify.h"
#include "agents/subagents/testing/test_support.h"

namespace veltrani::agents::subagents::visual {
namespace {

using core::Json;
using testing::reply;
using testing::ScriptedSvgRenderer;
using testing::ScriptedVerifyRunner;
using testing::turn_of;

// Reads in binary mode so that line ends are compared as they are stored. A file that cannot be
// opened gives an empty string, which then fails the comparison instead of throwing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected tool replies quote its size of 69 bytes, and the ambiguous edit relies on "10"
// occurring in it twice, so a change here breaks both.
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"></svg>)";

// The separate byte count also catches an edit made to the prompt and the golden file together.
TEST(FigurePrompt, IsTheFixedText) {
  EXPECT_EQ(kSystemPrompt.size(), 960u);
  EXPECT_EQ(kSystemPrompt, golden("figure_prompt.txt"));
}

// The schemas are compared as compact text, so key order counts as well as content. The tools are
// checked by position, which fixes their order too.
TEST(FigureTools, DescribeThemselvesAndTheirArguments) {
  const auto defs = tool_defs();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "write_svg");
  EXPECT_EQ(defs[0].description,
            "Store the figure's full SVG document (a complete <svg> element). Overwrites any previous version.");
  EXPECT_EQ(core::dump_compact(defs[0].input_schema).value(),
            R"({"type":"object","properties":{"svg":{"type":"string","description":"The complete SVG document."}},)"
            R"("required":["svg"]})");
  EXPECT_EQ(defs[1].name, "edit_svg");
  EXPECT_EQ(defs[1].description,
            "Replace one exact occurrence of `find` with `replace` in the current SVG. The match must be unique "
            "\u2014 include enough surrounding context.");
  EXPECT_EQ(core::dump_compact(defs[1].input_schema).value(),
            R"({"type":"object","properties":{"find":{"type":"string"},"replace":{"type":"string"}},)"
            R"("required":["find","replace"]})");
  EXPECT_EQ(defs[2].name, "render_svg");
  EXPECT_EQ(defs[2].description,
            "Rasterize the current SVG; the rendered image comes back to you in the next message. LOOK at it before "
            "finishing.");
  EXPECT_EQ(core::dump_compact(defs[2].input_schema).value(), R"({"type":"object","properties":{},"required":[]})");
}

TEST(NearbySnippet, ShowsTheLinesAroundTheFirstThatHoldsTheKey) {
  const std::string svg = "<svg>\n  <g>\n  <circle r=\"4\"/>\n  <rect x=\"1\"/>\n  <line/>\n  <path/>\n</svg>";
  struct Case {
    std::string name;
    std::string find;
    std::string want;
  };
  // The window is the matching line with two lines on each side, cut off at the ends of the
  // figure. "circle" first occurs on the third of seven lines, so lines one to five are shown;
  // "</svg" is on the last, so only the two before it join. "rec" does occur in the figure, but at
  // 3 bytes it is too short to be used as a key.
  const std::vector<Case> cases = {
      {"an indented six-letter word", "\n   circle\nmore",
       "\nNearby lines that might be what you meant:\n<svg>\n  <g>\n  <circle r=\"4\"/>\n  <rect x=\"1\"/>\n  <line/>"},
      {"clipped at the start", "<svg>", "\nNearby lines that might be what you meant:\n<svg>\n  <g>\n  <circle r=\"4\"/>"},
      {"clipped at the end", "</svg", "\nNearby lines that might be what you meant:\n  <line/>\n  <path/>\n</svg>"},
      {"a key of three bytes", "  rec  ", ""},
      {"only the first 12 characters count", "<rect x=\"1\"/> and more", 
       "\nNearby lines that might be what you meant:\n  <g>\n  <circle r=\"4\"/>\n  <rect x=\"1\"/>\n  <line/>\n  <path/>"},
      {"nowhere in the figure", "polygon", ""},
      {"blank", " \n \n", ""},
  };
  // The case name is printed on failure, since every case goes through this one expectation.
  for (const auto& c : cases) EXPECT_EQ(nearby_snippet(svg, c.find), c.want) << c.name;
}

class RenderCurrent : public ::testing::Test {
 protected:
  rt::Runtime rt{1, 1};
};

TEST_F(RenderCurrent, NativeFirstThenTheHiddenPageThenBothReasons) {
  auto native = std::make_shared<ScriptedSvgRenderer>();
  auto runner = std::make_shared<ScriptedVerifyRunner>();
  auto got = rt.block_on(render_current(native, runner, kSvg));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base64, "png-1");
  // A native success must not reach the runner at all, not merely win over its answer.
  EXPECT_TRUE(runner->shots().empty());

  // The failure stays set for the later calls, which is why the last error text still quotes this
  // reason.
  native->fail_with("bad path data");
  got = rt.block_on(render_current(native, runner, kSvg));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base64, "c2hvdA==");
  EXPECT_EQ(runner->shots(), std::vector<std::string>{kSvg});

  runner->answer_shots([](const std::string&) {
    return std::unexpected(VerifyError{VerifyError::Kind::RunFailed, "timed out"});
  });
  got = rt.block_on(render_current(native, runner, kSvg));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "native render failed (bad path data); webview fallback failed (the verification run failed: timed out)");
}

// Arguments default to an empty object rather than null, which is what render_svg and the unknown
// tool are sent.
engine::ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}
engine::ToolCall write(std::string id, std::string svg = kSvg) {
  return call(std::move(id), "write_svg", Json{{"svg", std::move(svg)}});
}
engine::ToolCall render(std::string id) { return call(std::move(id), "render_svg"); }
// Sends both arguments in every case; a test that wants one left out builds the call with call()
// instead.
engine::ToolCall edit(std::string id, std::string find, std::string replace) {
  return call(std::move(id), "edit_svg", Json{{"find", std::move(find)}, {"replace", std::move(replace)}});
}

class FigureJobTest : public testing::JobsFixture {
 protected:
  FigureJobTest() {
    auto s = testing::with_cheap_model();
    s.vision_slot = s.cheap_slot;
    settings->set(s);
    deps_value.svg = native;
    deps_value.verify = runner;
  }

  store::JobRecord run_job(Json input = Json{{"brief", " A right triangle. "}}) {
    // A new runner is built for each job, so a test may swap entries of deps_value between two
    // jobs and the next one picks them up.
    jobs_runner = std::make_shared<SubagentRunner>(deps(), rt.executor());
    // The counter gives each job of a test its own call id: "call_1", then "call_2".
    auto id = jobs_runner->dispatch("visual", "chat_1", "call_" + std::to_string(++calls), std::move(input));
    // A fatal assertion needs a void function, so a refused dispatch is only recorded here and the
    // empty id below lets the function return.
    EXPECT_TRUE(id);
    last_id = id.value_or("");
    return closed(last_id);
  }
  // Each message of request `request` as a line: role, then its parts.
  std::vector<std::string> shape(std::size_t request) {
    std::vector<std::string> out;
    // Kept in a local so that the messages looped over stay alive. An index past the last request
    // throws and fails the test.
    const auto requests = engine->requests();
    for (const auto& m : requests.at(request).messages) {
      std::string line = m.role == engine::Role::User ? "user:" : "assistant:";
      for (const auto& part : m.content) {
        if (std::holds_alternative<engine::TextPart>(part)) line += " text";
        if (const auto* i = std::get_if<engine::ImagePart>(&part)) line += " image " + i->data;
        if (std::holds_alternative<engine::ToolCall>(part)) line += " call";
        if (const auto* r = std::get_if<engine::ToolResult>(&part)) {
          // Takes the first part of the result as text; a result that is empty or starts with
          // another kind of part throws.
          line += " result(" + std::get<engine::TextPart>(r->content.at(0)).text + (r->is_error ? ", error)" : ")");
        }
      }
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<ScriptedSvgRenderer> native = std::make_shared<ScriptedSvgRenderer>();
  std::shared_ptr<ScriptedVerifyRunner> runner = std::make_shared<ScriptedVerifyRunner>();
  std::shared_ptr<SubagentRunner> jobs_runner;
  std::string last_id;
  int calls = 0;
};

// The shortest good path: three replies, three requests, and a look that comes after the last
// change, so no extra turn is forced.
TEST_F(FigureJobTest, WriteRenderFinish) {
  engine->enqueue(turn_of(reply("", {write("w1")})));
  engine->enqueue(turn_of(reply("Looks off.", {render("r1")})));
  engine->enqueue(turn_of(reply("A triangle with its right angle marked.")));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  // The notes are the text of the closing reply; "Looks off.", said beside a tool call, is not
  // part of them.
  EXPECT_EQ(core::dump_compact(*r.result).value(),
            Json({{"svg", kSvg}, {"notes", "A triangle with its right angle marked."}}).dump());
  // The brief was dispatched with a blank at each end and reaches the model trimmed.
  EXPECT_EQ(engine->requests()[0].messages[0], engine::Message::user_text("Brief:\nA right triangle."));
  EXPECT_EQ(engine->requests()[0].system, std::string(kSystemPrompt));
  // The third request carries the whole conversation. The image travels in a user message of its
  // own, after the one with the tool results.
  EXPECT_EQ(shape(2), (std::vector<std::string>{
                          "user: text", "assistant: call",
                          "user: result(SVG stored (69 bytes). Render it to look at it.)", "assistant: text call",
                          "user: result(Rendered \u2014 the image follows.)", "user: text image png-1"}));
  EXPECT_EQ(std::get<engine::TextPart>(engine->requests()[2].messages.back().content[0]).text, std::string(kRenderText));
  const auto lines = activities(last_id);
  EXPECT_NE(std::ranges::find(lines, "rendering the figure"), lines.end());
}

// Both "Done." and "Done again." come with no look since the last change, so each is answered with
// a render and one more turn. Only the third attempt to finish is accepted, which makes five
// requests.
TEST_F(FigureJobTest, FinishingWithoutALookCostsATurn) {
  engine->enqueue(turn_of(reply("", {write("w1")})));
  engine->enqueue(turn_of(reply("Done.")));
  // The first edit matches both the width and the height and is refused; the second matches once.
  // Both belong to one reply, so a refused call does not stop the next one.
  engine->enqueue(turn_of(reply("", {edit("e1", "10", "12"), edit("e2", "width=\"10\"", "width=\"12\"")})));
  engine->enqueue(turn_of(reply("Done again.")));
  engine->enqueue(turn_of(reply("Really done.")));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  EXPECT_EQ(r.result->at("notes"), "Really done.");
  EXPECT_EQ(engine->requests().size(), 5u);
  const auto third = shape(2);
  EXPECT_EQ(third.back(), "user: text image png-1");
  EXPECT_EQ(std::get<engine::TextPart>(engine->requests()[2].messages.back().content[0]).text,
            "You finished without looking at the figure. " + std::string(kRenderText) +
                " Then finish again (or edit first).");
  // The unique edit cleared the look: another forced render.
  EXPECT_EQ(shape(4).back(), "user: text image png-2");
  // Message 6 holds the results of the two edits, after the brief, the write and its result,
  // "Done." and the forced image.
  EXPECT_EQ(shape(3)[6], "user: result(edit_svg: the text matches 2 times \u2014 include more surrounding context so "
                         "the match is unique., error) result(Edited. Render to look at the result.)");
  // The height is still 10, which shows that the refused edit changed nothing.
  EXPECT_NE(r.result->at("svg").get<std::string>().find("width=\"12\" height=\"10\""), std::string::npos);
  const auto lines = activities(last_id);
  EXPECT_NE(std::ranges::find(lines, "rendering for the mandatory look"), lines.end());
}

// Eight calls in one reply, run in order against the same figure: each mistake yields an error
// result in its place and the job goes on.
TEST_F(FigureJobTest, ToolMisuseIsAnsweredNotFatal) {
  // The element test is case-sensitive, so "<SVG>" is refused, while text in front of a real <svg>
  // is accepted. The last edit carries no "replace" and so deletes what it found.
  engine->enqueue(turn_of(reply("", {edit("e0", "a", "b"), render("r0"), write("w0", "<SVG></SVG>"),
                                     write("w1", "Here it is: " + kSvg), call("e1", "edit_svg", Json{{"find", ""}}),
                                     edit("e2", "  <polygon points=\"1\"/>", ""), call("x", "draw"),
                                     call("e3", "edit_svg", Json{{"find", "width=\"10\" "}})})));
  engine->enqueue(turn_of(reply("", {render("r1"), render("r2")})));
  engine->enqueue(turn_of(reply("Fine.")));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  // The leading text is stored with the figure, hence 81 bytes: 12 for "Here it is: " and 69 for
  // kSvg.
  EXPECT_EQ(r.result->at("svg"), "Here it is: " + std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" height="10"></svg>)"));
  EXPECT_EQ(shape(1)[2],
            "user: result(edit_svg: no SVG exists yet \u2014 write_svg first., error)"
            " result(render_svg: no SVG exists yet \u2014 write_svg first., error)"
            " result(write_svg: the document must contain an <svg> element., error)"
            " result(SVG stored (81 bytes). Render it to look at it.)"
            " result(edit_svg: find must not be empty., error)"
            " result(edit_svg: no exact match for the given text., error)"
            " result(Unknown tool: draw., error)"
            " result(Edited. Render to look at the result.)");
  // Two renders in one round: one image, the second.
  const auto third = shape(2);
  EXPECT_EQ(third.back(), "user: text image png-2");
  EXPECT_EQ(third[third.size() - 2], "user: result(Rendered \u2014 the image follows.) result(Rendered \u2014 the image "
                                     "follows.)");
}

// Two jobs that use up all eight turns, one ending on a render and one on a write.
TEST_F(FigureJobTest, TheBudgetOfEightTurns) {
  // Even turns write and odd turns render, so the eighth reply is a render. No further request
  // could show that image to the model, yet the render is enough for the job to succeed.
  for (int i = 0; i < 8; ++i) engine->enqueue(turn_of(reply(i == 2 ? "Draft." : "", {i % 2 ? render("r") : write("w")})));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  // "Draft." was the only text in any reply, so it serves as the notes, with the limit explained
  // below it.
  EXPECT_EQ(r.result->at("notes"), "Draft.\n(The iteration limit was reached; this is the last rendered version.)");
  EXPECT_EQ(engine->requests().size(), 8u);

  // The order is swapped: the first render finds no figure, and the eighth reply is a write that
  // makes the earlier renders out of date, so the job fails.
  for (int i = 0; i < 8; ++i) engine->enqueue(turn_of(reply("", {i % 2 ? write("w") : render("r")})));
  r = run_job();
  EXPECT_EQ(r.status, store::JobStatus::Error);
  EXPECT_EQ(r.result->at("notes"),
            "FAILED: the iteration limit was reached before a rendered, looked-at figure existed");
}

// Four ways a job depends on its renderers and its input; the settings of each part stay in force
// for the next.
TEST_F(FigureJobTest, RenderPaths) {
  // Native rendering unavailable: every render goes through the hidden page.
  deps_value.svg = std::make_shared<ScriptedSvgRenderer>("no rasterizer");
  engine->enqueue(turn_of(reply("", {write("w1"), render("r1")})));
  engine->enqueue(turn_of(reply("Ok.")));
  auto r = run_job();
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();
  const auto shots = runner->shots();
  ASSERT_EQ(shots.size(), 2u);
  // The first shot is a small blank figure that no reply contains: the job tries the hidden page
  // by itself before the model's figure goes through it.
  EXPECT_EQ(shots[0], R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"></svg>)");
  EXPECT_EQ(shots[1], kSvg);

  // Neither: the job fails before any model call.
  const std::size_t requests = engine->requests().size();
  deps_value.svg = std::make_shared<UnavailableSvgRenderer>();
  deps_value.verify = std::make_shared<UnavailableVerifyRunner>();
  r = run_job();
  EXPECT_EQ(r.result->at("notes"), fmt::format("FAILED: no render path exists: {}; the verification runner is "
                                               "unavailable: {}",
                                               UnavailableSvgRenderer::kMessage, UnavailableVerifyRunner::kMessage));
  EXPECT_EQ(engine->requests().size(), requests);

  // A mandatory look that cannot render.
  deps_value.svg = native;
  // A renderer that fails is not the same as one that is unavailable: the job starts, calls the
  // model, and gives up only at the mandatory look.
  native->fail_with("broken");
  deps_value.verify = runner;
  runner->answer_shots([](const std::string&) {
    return std::unexpected(VerifyError{VerifyError::Kind::RunFailed, "blank page"});
  });
  engine->enqueue(turn_of(reply("", {write("w1")})));
  engine->enqueue(turn_of(reply("Done.")));
  r = run_job();
  EXPECT_EQ(r.result->at("notes"), "FAILED: the figure was never rendered and the final render failed: native render "
                                   "failed (broken); webview fallback failed (the verification run failed: blank page)");

  // A blank brief and one that is not a string are treated alike. No reply is queued for these
  // jobs.
  for (const auto& input : {Json{{"brief", "  "}}, Json{{"brief", 3}}}) {
    EXPECT_EQ(run_job(input).result->at("notes"), "FAILED: the dispatch carried no brief");
  }
  // With no figure there is nothing to render, so no extra turn is given and the single queued
  // reply is enough.
  engine->enqueue(turn_of(reply("Nothing to draw.")));
  EXPECT_EQ(run_job().result->at("notes"), "FAILED: finished without writing any SVG");
}

}  // namespace
}  // namespace veltrani::agents::subagents::visual
