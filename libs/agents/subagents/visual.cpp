/*
 * Draws one SVG figure from a brief by running a model in a tool loop. `run` checks the brief and
 * that some renderer works, then alternates model calls with `run_call`, which changes the SVG
 * kept in a shared Figure. Storing or editing clears `looked`; a good render sets it and leaves a
 * PNG, which `run` appends after the tool results. The job succeeds only with an SVG rendered
 * since its last change, and otherwise ends in a failure outcome.
 */
#include "agents/subagents/visual.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/subagents/agent_loop.h"
#include "agents/subagents/finish.h"
#include "agents/tools/tools.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"

namespace veltrani::agents::subagents::visual {

// The tool names must match those in `tool_defs` and `run_call`. The model's last words become the
// result's `notes`, while the SVG is taken from the Figure, so the source has no place in the
// final message.
const std::string_view kSystemPrompt =
    "# Figure maker\n"
    "\n"
    "You hand-author ONE precise static SVG figure from the brief. The brief is your entire world. One idea per "
    "figure.\n"
    "\n"
    "Correctness over polish: in a teaching figure a wrong coordinate asserts something false \u2014 a mislabeled "
    "axis or a wrong right-angle mark is a failure even if it renders beautifully.\n"
    "\n"
    "Requirements:\n"
    "- A complete `<svg>` element with explicit `width` and `height` attributes and a matching `viewBox`.\n"
    "- White background, dark strokes, generous sans-serif labels, at most one accent color.\n"
    "\n"
    "Workflow: write with `write_svg`, adjust with `edit_svg`, and RENDER with `render_svg` \u2014 the rendered "
    "image comes back to you; inspect it critically against the brief (positions, proportions, label placement, "
    "overlaps) and iterate until it is right. You must LOOK at the final render before finishing: finishing without "
    "looking is not accepted.\n"
    "\n"
    "Your final message is a sentence or two of notes about the figure \u2014 never the SVG source.";

// Sent as it stands after `render_svg`, and with a sentence on either side when `run` forces a
// look, so it must read well both ways.
const std::string_view kRenderText =
    "Here is the render of your current SVG. Inspect it critically against the brief \u2014 positions, proportions, "
    "label placement, overlaps, orientation \u2014 and fix anything wrong before finishing.";

namespace {

using core::Json;

// A tiny empty drawing, used only to learn whether the browser path can take a screenshot; its
// image is thrown away.
constexpr std::string_view kProbeSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"></svg>)";

JobOutcome failed(std::string_view message, const Json& input) {
  return JobOutcome{failure_result("visual", input, message), true};
}

// Null when `args` is not an object or lacks the key. The pointer leads into `args`, so it must
// not outlive it.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Returns views into `text` and keeps empty lines: "a\n" gives "a" and "". Even empty text gives
// one entry, so callers may subtract 1 from the size.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Counts matches that don't overlap: "aa" in "aaaa" gives 2. `find` must not be empty, or the
// search would never move on; `run_call` rejects that first.
std::size_t occurrences(std::string_view text, std::string_view find) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(find); pos != std::string_view::npos; pos = text.find(find, pos + find.size())) ++n;
  return n;
}

// The run's figure and what the model has seen of it.
struct Figure {
  std::optional<std::string> svg;
  // True only while the current `svg` has been rendered since its last change.
  bool looked = false;
  // Holds the latest image until `run` appends it; two renders in one reply leave only the second.
  std::optional<RenderedPng> pending;
};

// An error here goes back to the model as a tool result and does not end the job, so the model can
// try again.
struct CallResult {
  std::string text;
  bool is_error = false;
};

// Arguments are taken by value so the coroutine owns them across each co_await; `find` and
// `needle` point into `args`.
rt::Task<CallResult> run_call(std::shared_ptr<JobCtx> ctx, std::shared_ptr<Figure> figure, std::string name,
                              Json args) {
  std::string line = "running " + name;
  co_await ctx->activity(std::move(line));
  if (name == "write_svg") {
    const Json* svg = member(args, "svg");
    // Only looks for the text "<svg" and does not parse, so broken markup shows up at render time.
    // A refused document leaves the earlier one in place.
    if (!svg || !svg->is_string() || svg->get_ref<const std::string&>().find("<svg") == std::string::npos) {
      co_return CallResult{"write_svg: the document must contain an <svg> element.", true};
    }
    figure->svg = svg->get<std::string>();
    figure->looked = false;
    co_return CallResult{fmt::format("SVG stored ({} bytes). Render it to look at it.", figure->svg->size()), false};
  }
  if (name == "edit_svg") {
    if (!figure->svg) co_return CallResult{"edit_svg: no SVG exists yet \u2014 write_svg first.", true};
    const Json* find = member(args, "find");
    if (!find || !find->is_string() || find->get_ref<const std::string&>().empty()) {
      co_return CallResult{"edit_svg: find must not be empty.", true};
    }
    const std::string& needle = find->get_ref<const std::string&>();
    const Json* replace = member(args, "replace");
    // A missing or non-string `replace` counts as empty text, so the edit deletes the match.
    const std::string with = replace && replace->is_string() ? replace->get<std::string>() : std::string();
    const std::size_t n = occurrences(*figure->svg, needle);
    if (n == 0) {
      co_return CallResult{"edit_svg: no exact match for the given text." + nearby_snippet(*figure->svg, needle), true};
    }
    if (n > 1) {
      co_return CallResult{
          fmt::format("edit_svg: the text matches {} times \u2014 include more surrounding context so the match is "
                      "unique.",
                      n),
          true};
    }
    // Exactly one match is left at this point, so the first one found is the one meant.
    figure->svg->replace(figure->svg->find(needle), needle.size(), with);
    figure->looked = false;
    co_return CallResult{"Edited. Render to look at the result.", false};
  }
  if (name == "render_svg") {
    if (!figure->svg) co_return CallResult{"render_svg: no SVG exists yet \u2014 write_svg first.", true};
    std::string rendering = "rendering the figure";
    co_await ctx->activity(std::move(rendering));
    // A copy, because `render_current` consumes its argument and the figure must keep its SVG.
    std::string svg = *figure->svg;
    auto png = co_await render_current(ctx->deps().svg, ctx->deps().verify, std::move(svg));
    // A failed render leaves `looked` and `pending` as they were.
    if (!png) co_return CallResult{"render_svg failed; the SVG may be malformed: " + png.error(), true};
    figure->pending = std::move(*png);
    figure->looked = true;
    co_return CallResult{"Rendered \u2014 the image follows.", false};
  }
  co_return CallResult{"Unknown tool: " + name + ".", true};
}

engine::Message image_message(std::string text, const RenderedPng& png) {
  engine::Message m;
  m.role = engine::Role::User;
  m.content.emplace_back(engine::TextPart{std::move(text)});
  m.content.emplace_back(engine::ImagePart{png.media_type, png.base64});
  return m;
}

}  // namespace

// Names and argument keys must stay in step with the strings `run_call` compares and looks up.
std::vector<engine::ToolDefinition> tool_defs() {
  const Json text = Json{{"type", "string"}};
  std::vector<engine::ToolDefinition> defs;
  defs.push_back({"write_svg",
                  "Store the figure's full SVG document (a complete <svg> element). Overwrites any previous version.",
                  object_schema_lenient(
                      {{"svg", Json{{"type", "string"}, {"description", "The complete SVG document."}}, true}})});
  defs.push_back({"edit_svg",
                  "Replace one exact occurrence of `find` with `replace` in the current SVG. The match must be unique "
                  "\u2014 include enough surrounding context.",
                  object_schema_lenient({{"find", text, true}, {"replace", text, true}})});
  defs.push_back({"render_svg",
                  "Rasterize the current SVG; the rendered image comes back to you in the next message. LOOK at it "
                  "before finishing.",
                  object_schema_lenient({})});
  return defs;
}

rt::Task<std::expected<RenderedPng, std::string>> render_current(std::shared_ptr<SvgRenderer> renderer,
                                                                 std::shared_ptr<VerifyRunner> runner,
                                                                 std::string svg) {
  // Null dependencies become the Unavailable versions, so the code below needs no null checks and
  // each path can give a reason.
  if (!renderer) renderer = std::make_shared<UnavailableSvgRenderer>();
  if (!runner) runner = std::make_shared<UnavailableVerifyRunner>();
  // Copies `svg` because the fallback still needs it, and shares `renderer` so it lives as long as
  // the blocking work.
  auto native = [renderer, svg]() -> std::expected<RenderedPng, std::string> {
    // An exception becomes an ordinary error, so the browser fallback still gets its turn.
    try {
      return renderer->render(svg);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  // Native rendering is a plain blocking call, so it runs away from the threads that serve
  // coroutines.
  auto rendered = co_await rt::spawn_blocking(std::move(native));
  if (rendered) co_return std::move(*rendered);
  auto shot = co_await runner->screenshot_svg(std::move(svg));
  if (shot) co_return std::move(*shot);
  co_return std::unexpected(
      fmt::format("native render failed ({}); webview fallback failed ({})", rendered.error(), shot.error().text()));
}

// Helps the model correct a near miss by searching for just the start of its first non-blank line.
// If it asked for cx="50" cy="60", the key is the first 12 characters, cx="50" cy=", which still
// finds a line holding cx="50" cy="65".
std::string nearby_snippet(std::string_view svg, std::string_view find) {
  std::string_view first;
  for (auto line : lines_of(find)) {
    if (!core::utf8::trim(line).empty()) {
      first = core::utf8::trim(line);
      break;
    }
  }
  std::size_t pos = 0;
  for (int i = 0; i < 12 && pos < first.size(); ++i) core::utf8::decode_next(first, pos);
  const std::string_view key = first.substr(0, pos);
  // Three bytes or fewer would match almost anywhere. This also catches a `find` of blank lines,
  // whose key is empty.
  if (key.size() <= 3) return {};
  const auto lines = lines_of(svg);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (core::utf8::trim(lines[i]).empty() || lines[i].find(key) == std::string_view::npos) continue;
    std::string out = "\nNearby lines that might be what you meant:";
    // Shows up to two lines on either side, clamped to the document: a match at index 1 of 10
    // lines shows indexes 0 to 3. The test on `i` keeps the unsigned subtraction from wrapping.
    const std::size_t from = i >= 2 ? i - 2 : 0;
    const std::size_t to = std::min(lines.size() - 1, i + 2);
    for (std::size_t j = from; j <= to; ++j) {
      out += '\n';
      out += lines[j];
    }
    return out;
  }
  return {};
}

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input) {
  std::string brief;
  if (const Json* b = member(input, "brief"); b && b->is_string()) {
    brief = std::string(core::utf8::trim(b->get_ref<const std::string&>()));
  }
  // A missing, non-string or blank brief all end up empty here.
  if (brief.empty()) co_return failed("the dispatch carried no brief", input);

  std::shared_ptr<SvgRenderer> renderer = ctx->deps().svg;
  std::optional<std::string> reason =
      renderer ? renderer->availability() : std::optional<std::string>(UnavailableSvgRenderer::kMessage);
  // Without native rendering, the browser path must prove itself before any model call is paid
  // for, since a figure that can't be rendered could never be accepted.
  if (reason) {
    std::shared_ptr<VerifyRunner> runner = ctx->deps().verify;
    if (!runner) runner = std::make_shared<UnavailableVerifyRunner>();
    std::string probe(kProbeSvg);
    auto shot = co_await runner->screenshot_svg(std::move(probe));
    if (!shot) co_return failed(fmt::format("no render path exists: {}; {}", *reason, shot.error().text()), input);
  }

  const engine::EngineIdentity identity = engine->identity();
  const std::string label = identity.provider + ":" + identity.model;
  const std::vector<engine::ToolDefinition> defs = tool_defs();
  engine::MessageList conversation;
  conversation.push_back(engine::Message::user_text("Brief:\n" + brief));
  auto figure = std::make_shared<Figure>();
  std::string last_text;

  // Each pass costs one model call, whether it leads to tool calls or to a forced look.
  for (std::uint32_t turn = 0; turn < kTurnBudget; ++turn) {
    engine::TurnRequest request;
    request.model = identity.model;
    request.messages = conversation;
    request.tools = defs;
    request.system = std::string(kSystemPrompt);
    request.cancel = ctx->cancel();
    std::shared_ptr<const engine::Engine> model = engine;
    agent_loop::ModelStep step = co_await agent_loop::call_model(std::move(model), std::move(request));
    // Usage is recorded before the end check, so a call that failed or was cancelled still counts
    // if it reported any.
    if (step.usage) {
      std::string step_label = label;
      co_await ctx->fold_usage(std::move(step_label), std::move(*step.usage));
    }
    if (step.end) {
      if (std::holds_alternative<agent_loop::Cancelled>(*step.end)) co_return failed("aborted", input);
      co_return failed(std::get<agent_loop::Failed>(*step.end).message, input);
    }
    engine::message::AssistantMessage& reply = *step.reply;
    std::string text = reply.text();
    // Keeps the last text that wasn't blank, so a reply of tool calls alone doesn't wipe the
    // notes.
    if (!core::utf8::trim(text).empty()) last_text = text;
    std::vector<engine::ToolCall> calls;
    // The calls are copied out before `reply.content` is moved into the conversation below.
    for (const auto& part : reply.content) {
      if (const auto* call = std::get_if<engine::ToolCall>(&part)) calls.push_back(*call);
    }
    engine::Message assistant;
    assistant.role = engine::Role::Assistant;
    assistant.content = std::move(reply.content);
    conversation.push_back(std::move(assistant));

    if (reply.stop_reason == engine::StopReason::ToolUse && !calls.empty()) {
      engine::Message results;
      results.role = engine::Role::User;
      // Calls run one after another in the model's order, because a later one may depend on an
      // earlier one, as when a reply writes and then renders. Each gets a result under its own id,
      // errors included.
      for (auto& call : calls) {
        std::string name = call.name;
        Json args = call.arguments;
        CallResult out = co_await run_call(ctx, figure, std::move(name), std::move(args));
        engine::ToolResult result{call.id, call.name, {engine::TextPart{std::move(out.text)}}, out.is_error};
        results.content.emplace_back(std::move(result));
      }
      conversation.push_back(std::move(results));
      // The image follows as a separate user message once all the results are in, so it doesn't
      // split calls from their answers.
      if (figure->pending) {
        conversation.push_back(image_message(std::string(kRenderText), *figure->pending));
        figure->pending.reset();
      }
      if (ctx->cancel().is_cancelled()) co_return failed("aborted", input);
      continue;
    }

    if (!figure->svg) co_return failed("finished without writing any SVG", input);
    if (figure->looked) {
      Json out = Json::object();
      out["svg"] = *figure->svg;
      out["notes"] = last_text;
      co_return JobOutcome{std::move(out), false};
    }
    // The model tried to finish with an unseen version. The image is added and the loop goes on,
    // so it must finish again, and any edit it makes first clears `looked` once more.
    std::string looking = "rendering for the mandatory look";
    co_await ctx->activity(std::move(looking));
    std::string svg = *figure->svg;
    auto png = co_await render_current(ctx->deps().svg, ctx->deps().verify, std::move(svg));
    if (!png) co_return failed("the figure was never rendered and the final render failed: " + png.error(), input);
    figure->looked = true;
    conversation.push_back(image_message("You finished without looking at the figure. " + std::string(kRenderText) +
                                             " Then finish again (or edit first).",
                                         *png));
  }

  // A rendered figure is still delivered when the turns run out, with a remark in its notes. If
  // the last step was an unrendered edit the job fails, because earlier versions are not kept.
  if (figure->svg && figure->looked) {
    Json out = Json::object();
    out["svg"] = *figure->svg;
    out["notes"] = last_text + "\n(The iteration limit was reached; this is the last rendered version.)";
    co_return JobOutcome{std::move(out), false};
  }
  co_return failed("the iteration limit was reached before a rendered, looked-at figure existed", input);
}

}  // namespace veltrani::agents::subagents::visual
