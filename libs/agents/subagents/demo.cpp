/*
 * Runs a demo job from its input to the delivered page. The job checks title and brief, gives the
 * model two tools that share one state, lets the sub-agent loop run, and then reads that state to
 * decide about delivery. Writing a page withdraws the earlier verdict, and a verification records
 * its verdict together with the text it ran. The final gate accepts a recorded clean verdict for
 * the stored page, or runs the page once more itself.
 */
#include "agents/subagents/demo.h"

#include <iterator>

#include <fmt/format.h>

#include "agents/subagents/agent_loop.h"
#include "agents/subagents/finish.h"
#include "core/utf8.h"

namespace veltrani::agents::subagents::demo {

// The names `write_demo`, `run_demo` and `probe` must match the tools' names and schema below. A
// test compares the whole text with a golden file, so an edit here needs one there.
const std::string_view kSystemPrompt =
    "# Demo builder\n"
    "\n"
    "You build ONE self-contained interactive teaching demo from the brief. The brief is your entire world; build "
    "exactly what it asks.\n"
    "\n"
    "Hard constraints:\n"
    "- One single HTML file, fully self-contained: all CSS and JS inline, no external resources, no network calls.\n"
    "- It runs inside a sandboxed iframe with `allow-scripts` and an OPAQUE ORIGIN: `localStorage`, `sessionStorage` "
    "and cookies THROW there \u2014 never touch them.\n"
    "- Every control is labeled and shows its current value as a readout.\n"
    "- The parent page sizes the iframe's height; lay the demo out to flow within whatever width it gets.\n"
    "\n"
    "Workflow: write the file with `write_demo`, then TEST it with `run_demo`. Fix every console error, page error, "
    "and failed request, and re-test until the run is clean. Use the `probe` expression to verify behavior, not just "
    "the absence of errors, when the brief specifies dynamics. NOTHING untested reaches the lesson \u2014 an untested "
    "demo is a failed job, and the gate enforcing that is code, not trust.\n"
    "\n"
    "Your final message is one to three sentences of notes for the teacher (what the demo shows, what its controls "
    "do) \u2014 never the HTML itself.";

namespace {

using core::Json;

// A non-object input, a missing key, a value that is not a string and a blank string all give an
// empty result, so the caller needs just one check. " Waves " comes back as "Waves".
std::string text_of(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(core::utf8::trim(it->get_ref<const std::string&>()));
}

// The `true` marks the job as failed; the successful return at the end of run() passes `false`.
JobOutcome failed(std::string_view message, const Json& input) {
  return JobOutcome{failure_result("demo", input, message), true};
}

// Writes nothing for an empty list, so a heading appears just for the kinds of problem that
// occurred. The heading gives the full count even when entries are cut: 12 entries give "(12)",
// ten lines and "and 2 more".
void list(std::string& out, std::string_view label, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  fmt::format_to(std::back_inserter(out), "\n{} ({}):", label, entries.size());
  for (std::size_t i = 0; i < entries.size() && i < kReportEntries; ++i) out += "\n  - " + entries[i];
  if (entries.size() > kReportEntries) {
    fmt::format_to(std::back_inserter(out), "\n  \u2026 and {} more", entries.size() - kReportEntries);
  }
}

}  // namespace

// Serves both as the model's tool result and as part of the gate's failure text. A probe value is
// shown for a clean run and dropped for a failed one.
std::string format_report(const VerifyReport& report) {
  if (!report.clean()) {
    std::string out = "FAILED:";
    list(out, "console errors", report.console_errors);
    list(out, "page errors", report.page_errors);
    list(out, "failed requests", report.failed_requests);
    out += "\nFix these and re-test until the run is clean before finishing.";
    return out;
  }
  std::string out = "PASSED: no console errors, no page errors, no failed requests.";
  if (report.probe_value) out += "\nProbe value: " + *report.probe_value;
  return out;
}

std::string WriteDemoTool::description() const {
  return "Store the demo's full HTML document (a complete, self-contained single file). Overwrites any previous "
         "version. After writing, TEST it with run_demo \u2014 an untested demo is never delivered.";
}

Json WriteDemoTool::input_schema() const {
  // The trailing `true` puts "html" in the schema's required list; the `false` for "probe" in the
  // other tool leaves that list empty.
  return object_schema_lenient(
      {{"html", json_schema::described(json_schema::typed("string"), "The complete single-file HTML document."), true}});
}

// A missing, non-string or blank document is refused before the state is touched, so the page
// stored earlier and its verdict stand. Trimming serves the check alone; the text is stored as it
// came.
tools::ToolOutcome WriteDemoTool::run(const Json& args) {
  const Json* v = find_member(args, "html");
  std::string html = v && v->is_string() ? v->get<std::string>() : std::string();
  if (core::utf8::trim(html).empty()) {
    return tools::ToolOutcome::error("write_demo: the html document is empty \u2014 nothing stored.");
  }
  // Taken before the move below, which leaves `html` without its text. The count is in bytes, not
  // characters.
  const std::size_t bytes = html.size();
  {
    // The new page and the withdrawn verdict go in under one lock, so a reader can't pair the new
    // text with the old result. The flag is cleared even when the same text is written again.
    std::lock_guard lock(state_->mu);
    state_->html = std::move(html);
    state_->tested_clean = false;
  }
  return tools::ToolOutcome::text(
      fmt::format("Demo stored ({} bytes). Now test it with run_demo before finishing.", bytes));
}

std::string RunDemoTool::description() const {
  return "Headlessly verify the stored demo: loads it in a hidden webview page, waits for it to settle, and reports "
         "console errors, uncaught page errors and failed network requests. Optional `probe`: a JavaScript "
         "expression evaluated in the page, its value reported \u2014 use it to verify behavior, not just the absence "
         "of errors.";
}

Json RunDemoTool::input_schema() const {
  return object_schema_lenient(
      {{"probe", json_schema::described(json_schema::typed("string"), "Optional JS expression to evaluate in the page."),
        false}});
}

// Works on a snapshot of the page: the lock is released before the run is awaited and taken again
// to record the result.
rt::Task<tools::ToolOutcome> RunDemoTool::execute(Json args, tools::ToolContext) {
  std::optional<std::string> html;
  {
    std::lock_guard lock(state_->mu);
    html = state_->html;
  }
  if (!html) co_return tools::ToolOutcome::error("run_demo: no demo is stored yet \u2014 write_demo first.");
  std::optional<std::string> probe;
  // A probe that is not a string is ignored, and the page is verified without one.
  if (const Json* p = find_member(args, "probe"); p && p->is_string()) probe = p->get<std::string>();
  // The runner consumes its own copy, because the text in `html` is still needed to record which
  // page was tested.
  std::string copy = *html;
  auto ran = co_await runner_->run_demo(std::move(copy), std::move(probe));
  // A run that could not be carried out records no verdict, so the earlier one stays. The two
  // answers differ in that the second invites a retry.
  if (!ran) {
    if (ran.error().kind == VerifyError::Kind::Unavailable) {
      co_return tools::ToolOutcome::error(
          fmt::format("run_demo: {}. The demo cannot be verified in this build.", ran.error().message));
    }
    co_return tools::ToolOutcome::error(
        fmt::format("run_demo: the verification run failed ({}); retrying may help.", ran.error().message));
  }
  {
    // The verdict is kept with the exact text it belongs to, so the gate can compare that text
    // with the page stored at the end.
    std::lock_guard lock(state_->mu);
    state_->tested_html = std::move(*html);
    state_->tested_clean = ran->clean();
  }
  co_return tools::ToolOutcome::text(format_report(*ran));
}

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input) {
  const std::string title = text_of(input, "title");
  const std::string brief = text_of(input, "brief");
  // Checked before any tool or model call is made, so a bad dispatch costs no tokens.
  if (title.empty() || brief.empty()) co_return failed("the dispatch carried no title/brief", input);
  std::shared_ptr<VerifyRunner> runner = ctx->deps().verify;
  if (!runner) runner = std::make_shared<UnavailableVerifyRunner>();

  auto state = std::make_shared<DemoState>();
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_shared<WriteDemoTool>(state));
  registry->register_tool(std::make_shared<RunDemoTool>(state, runner));

  std::string task = "Title: " + title + "\n\nBrief:\n" + brief;
  // Both callbacks capture `ctx` by value and so share ownership of the job context for as long as
  // the loop holds them.
  agent_loop::UsageCallback on_usage = [ctx](std::string label, store::CallUsage usage) {
    return ctx->fold_usage(std::move(label), std::move(usage));
  };
  agent_loop::ActivityCallback on_activity = [ctx](std::string name, core::Json args) -> rt::Task<void> {
    std::string line = agent_loop::activity_line(name, args);
    co_await ctx->activity(std::move(line));
  };
  std::string prompt(kSystemPrompt);
  std::shared_ptr<const engine::Engine> model = std::move(engine);
  auto outcome = co_await agent_loop::drive(std::move(task), std::move(model), std::move(prompt), registry,
                                            ctx->cancel(), std::move(on_usage), std::move(on_activity), kTurnBudget,
                                            std::nullopt);
  // Running out of turns is not a failure in itself: the latest text becomes the notes and the
  // gate judges the page. A cancelled or failed loop ends the job here, whatever page is stored.
  std::string notes;
  if (auto* f = std::get_if<agent_loop::Finished>(&outcome)) {
    notes = std::move(f->text);
  } else if (auto* o = std::get_if<agent_loop::OutOfTurns>(&outcome)) {
    notes = o->last_text.value_or("");
  } else if (std::holds_alternative<agent_loop::Cancelled>(outcome)) {
    co_return failed("aborted", input);
  } else {
    co_return failed(std::get<agent_loop::Failed>(outcome).message, input);
  }

  std::string html;
  bool passed = false;
  {
    std::lock_guard lock(state->mu);
    if (!state->html) co_return failed("the builder never wrote a demo", input);
    html = *state->html;
    // Both conditions are needed: the flag says the last recorded run was clean, the comparison
    // that it ran this very text.
    passed = state->tested_clean && state->tested_html == state->html;
  }
  // Reached when the page was not tested, was written again after its test, or had problems in its
  // last run. The model gets no further turn, so this one run settles the job.
  if (!passed) {
    std::string line = "final verification";
    co_await ctx->activity(std::move(line));
    std::string copy = html;
    auto ran = co_await runner->run_demo(std::move(copy), std::nullopt);
    // text() puts the kind of error before the message, unlike the bare `message` the tool shows.
    if (!ran) co_return failed("verification impossible: " + ran.error().text(), input);
    if (!ran->clean()) co_return failed("final verification found problems \u2014 " + format_report(*ran), input);
  }
  Json out = Json::object();
  out["title"] = title;
  out["html"] = std::move(html);
  // A constant, because this point is reached just when `html` has had a clean run, by the tool or
  // by the gate.
  out["tested"] = true;
  out["notes"] = std::move(notes);
  co_return JobOutcome{std::move(out), false};
}

}  // namespace veltrani::agents::subagents::demo
