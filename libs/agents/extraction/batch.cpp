// One batch of a run: the extractor conversation under one of the three
// extraction permits, then the auditor conversation and the merge under the
// single audit permit, so that every auditor sees the map as the previous
// merge left it. The permits are released as soon as their stage ends,
// whatever way it ends, and both waits give way to the run's cancellation.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "agents/extraction/auditor.h"
#include "agents/extraction/extractor.h"
#include "agents/extraction/pipeline.h"
#include "agents/subagents/agent_loop.h"
#include "core/timefmt.h"
#include "platform/rt/blocking.h"
#include "tools/framework/heal.h"
#include "tools/framework/registry.h"

namespace veltrani::agents::extraction {

namespace {

using engine::ToolCall;
using engine::ToolResult;

// Budgets count model turns, and a nudged reply or a refused submit uses one up like any other.
// The auditor's turns also go to lookups in the map, while the extractor has no tool but `submit`.
constexpr std::uint32_t kExtractorBudget = 4;
constexpr std::uint32_t kAuditorBudget = 16;
constexpr std::string_view kExtractorNudge =
    "Deliver your findings as ONE `submit` call \u2014 prose is not a deliverable here.";
constexpr std::string_view kAuditorNudge =
    "Deliver your verdicts as ONE `submit` call (links required, empty when everything creates).";
constexpr std::string_view kExtractorBudgetText = "the extractor never produced a valid submit within its turn budget";
constexpr std::string_view kAuditorBudgetText = "the auditor never produced a valid submit within its turn budget";
constexpr std::string_view kAborted = "aborted";
constexpr std::string_view kSourceGone = "the chat vanished mid-run; nothing merged";
constexpr std::string_view kInvalidSubmit = "Invalid tool input for tool submit: ";

using CallHandler = std::function<rt::Task<ToolResult>(ToolCall)>;

// Wraps a result that is already computed, so a CallHandler can be a plain function that does its
// work at the call and still returns a task. The parameter is taken by value because the coroutine
// frame has to own it until the task is awaited.
rt::Task<ToolResult> ready(ToolResult result) { co_return result; }

ToolResult text_result(const ToolCall& call, std::string text, bool is_error) {
  ToolResult r;
  r.tool_call_id = call.id;
  r.tool_name = call.name;
  r.content.emplace_back(engine::TextPart{std::move(text)});
  r.is_error = is_error;
  return r;
}

std::string label_of(const engine::Engine& engine) {
  const engine::EngineIdentity identity = engine.identity();
  return identity.provider + ":" + identity.model;
}

// One model call: the finished reply, or why the stage ends.
struct TurnOutcome {
  std::optional<engine::message::AssistantMessage> reply;
  std::string failure;
};

// Reads the stream up to its terminal event and skips the events before it. `engine` is held by
// value so that it stays alive while the stream is read, and `usage` must outlive the task. A step
// is recorded for a finished reply and, from the partial message, for a failure that is no abort;
// an aborted call or a stream that just ends records none.
rt::Task<TurnOutcome> model_turn(slots::EngineHandle engine, engine::TurnRequest request,
                                 std::vector<store::CallUsage>* usage) {
  auto stream = engine->start_turn(std::move(request));
  TurnOutcome out;
  for (;;) {
    auto event = co_await stream.next();
    if (!event) {
      out.failure = std::string(subagents::agent_loop::kStreamEnded);
      co_return out;
    }
    if (auto* done = std::get_if<engine::event::Done>(&*event)) {
      usage->push_back(subagents::agent_loop::usage_step(done->message));
      out.reply = std::move(done->message);
      co_return out;
    }
    if (auto* failed = std::get_if<engine::event::Failed>(&*event)) {
      if (failed->kind == engine::FailureKind::Aborted) {
        out.failure = std::string(kAborted);
      } else {
        usage->push_back(subagents::agent_loop::usage_step(failed->partial));
        out.failure = std::move(failed->error);
      }
      co_return out;
    }
  }
}

// The loop both stages share: a turn, then the reply's tool calls one by
// one, or the nudge when it asked for none; until `accepted` holds or the
// budget is spent. Nothing on success, else the failure text.
rt::Task<std::optional<std::string>> stage_loop(slots::EngineHandle engine, std::string system,
                                                std::vector<engine::ToolDefinition> tools, std::string first_message,
                                                std::uint32_t budget, std::string_view nudge,
                                                std::string_view budget_text, CallHandler handle,
                                                std::function<bool()> accepted, rt::CancellationToken cancel,
                                                std::vector<store::CallUsage>* usage) {
  const std::string model = engine->identity().model;
  engine::MessageList conversation;
  conversation.push_back(engine::Message::user_text(first_message));
  for (std::uint32_t turn = 0; turn < budget; ++turn) {
    engine::TurnRequest request;
    request.model = model;
    // Each request carries the full conversation, copied because the request is moved into the
    // call while the list goes on growing.
    request.messages = conversation;
    request.tools = tools;
    request.system = system;
    request.cancel = cancel;
    slots::EngineHandle turn_engine = engine;
    TurnOutcome outcome = co_await model_turn(std::move(turn_engine), std::move(request), usage);
    if (!outcome.reply) co_return std::move(outcome.failure);

    const engine::message::AssistantMessage& reply = *outcome.reply;
    std::vector<ToolCall> calls;
    for (const auto& part : reply.content) {
      if (const auto* call = std::get_if<ToolCall>(&part)) calls.push_back(*call);
    }
    engine::Message assistant;
    assistant.role = engine::Role::Assistant;
    assistant.content = reply.content;
    conversation.push_back(std::move(assistant));

    // Calls count only when the reply stopped for tool use. A reply that stopped for another
    // reason, such as its length limit, may carry calls, but they are not run and the model gets
    // the nudge instead.
    if (reply.stop_reason != engine::StopReason::ToolUse || calls.empty()) {
      conversation.push_back(engine::Message::user_text(nudge));
      continue;
    }
    engine::Message results;
    results.role = engine::Role::User;
    for (auto& call : calls) {
      ToolResult result = co_await handle(std::move(call));
      results.content.emplace_back(std::move(result));
    }
    conversation.push_back(std::move(results));
    // Checked after the whole reply is handled, so calls after an accepted submit still run, and a
    // second valid submit replaces the first. It comes before the budget test of the loop, which
    // lets a submit in the last turn count.
    if (accepted()) co_return std::nullopt;
  }
  co_return std::string(budget_text);
}

rt::Task<ToolResult> registry_call(std::shared_ptr<const tools::ToolRegistry> registry, ToolCall call,
                                   rt::CancellationToken cancel) {
  std::string name = call.name;
  core::Json args = call.arguments;
  tools::ExecutedTool executed = co_await registry->execute(std::move(name), std::move(args), std::move(cancel));
  ToolResult result;
  result.tool_call_id = std::move(call.id);
  result.tool_name = std::move(call.name);
  result.content = std::move(executed.content);
  result.is_error = executed.is_error;
  co_return result;
}

// Puts all problems into one message, for example `link 2: ...; link 3: ...` after the prefix, so
// the model can correct them in a single turn.
std::string rejected(const std::vector<std::string>& problems) {
  return fmt::format("{}{}", kInvalidSubmit, fmt::join(problems, "; "));
}

rt::Task<std::expected<ExtractorFindings, std::string>> extractor_stage(
    slots::EngineHandle engine, std::string first_message, PassageIds passage_ids, std::set<std::string> known_ids,
    rt::CancellationToken cancel, std::vector<store::CallUsage>* usage) {
  // Shared by the two callbacks and this frame: `handle` fills it, `accepted` tests it, and the
  // findings are moved out of it once the loop has ended.
  auto found = std::make_shared<std::optional<ExtractorFindings>>();
  // Has to come before the next line, which moves passage_ids away.
  auto submit = std::make_shared<engine::ToolDefinition>(extractor::submit_def(passage_ids));
  auto passages = std::make_shared<PassageIds>(std::move(passage_ids));
  auto known = std::make_shared<std::set<std::string>>(std::move(known_ids));
  CallHandler handle = [found, submit, passages, known](ToolCall call) -> rt::Task<ToolResult> {
    if (call.name != "submit") {
      std::string text = fmt::format("Unknown tool: {}; only `submit` exists here.", call.name);
      return ready(text_result(call, std::move(text), true));
    }
    // Arguments are repaired against the schema before they are validated; a whole object sent as
    // one JSON string passes this way. What stays invalid goes back as an error result, and the
    // model has the rest of its budget to correct it.
    core::Json args = tools::heal::heal_arguments(call.arguments, submit->input_schema);
    auto findings = extractor::validate_submit(args, *passages, *known);
    if (!findings) return ready(text_result(call, rejected(findings.error()), true));
    *found = std::move(*findings);
    return ready(text_result(call, "accepted", false));
  };
  std::function<bool()> accepted = [found] { return found->has_value(); };
  std::vector<engine::ToolDefinition> tools{*submit};
  std::string system = extractor::extractor_prompt(*passages);
  auto failure = co_await stage_loop(std::move(engine), std::move(system), std::move(tools), std::move(first_message),
                                     kExtractorBudget, kExtractorNudge, kExtractorBudgetText, std::move(handle),
                                     std::move(accepted), std::move(cancel), usage);
  if (failure) co_return std::unexpected(std::move(*failure));
  // No failure text means that `accepted` returned true, so the optional holds a value here.
  co_return std::move(**found);
}

rt::Task<std::expected<AuditVerdicts, std::string>> auditor_stage(
    slots::EngineHandle engine, std::shared_ptr<const GraphMapSource> map_source, std::string first_message,
    std::set<std::string> submitted, rt::CancellationToken cancel, std::vector<store::CallUsage>* usage) {
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_shared<AuditorFindTool>(map_source));
  registry->register_tool(std::make_shared<AuditorSessionsTool>(map_source));
  registry->register_tool(std::make_shared<AuditorPropositionsTool>(map_source));
  std::vector<engine::ToolDefinition> tools = registry->definitions();
  // `submit` is offered to the model but not registered: the handler below takes it itself,
  // because it needs the submitted ids and the place for the verdicts. Other names go to the
  // registry, which answers an unknown one with an error result.
  tools.push_back(auditor::submit_def());

  auto found = std::make_shared<std::optional<AuditVerdicts>>();
  auto ids = std::make_shared<std::set<std::string>>(std::move(submitted));
  auto schema = std::make_shared<core::Json>(auditor::submit_schema());
  std::shared_ptr<const tools::ToolRegistry> shared_registry = registry;
  CallHandler handle = [found, ids, schema, shared_registry, cancel](ToolCall call) -> rt::Task<ToolResult> {
    if (call.name != "submit") return registry_call(shared_registry, std::move(call), cancel);
    // parse_links accepts nothing but an array for `links`; this repair is what lets a string such
    // as "[]" through.
    core::Json args = tools::heal::heal_arguments(call.arguments, *schema);
    auto verdicts = auditor::parse_links(args, *ids);
    if (!verdicts) return ready(text_result(call, rejected(verdicts.error()), true));
    *found = std::move(*verdicts);
    return ready(text_result(call, "accepted", false));
  };
  std::function<bool()> accepted = [found] { return found->has_value(); };
  std::string system(auditor::audit_prompt());
  auto failure = co_await stage_loop(std::move(engine), std::move(system), std::move(tools), std::move(first_message),
                                     kAuditorBudget, kAuditorNudge, kAuditorBudgetText, std::move(handle),
                                     std::move(accepted), std::move(cancel), usage);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(**found);
}

// The stage's calls go into its accumulator under the engine's label.
void fold_usage(StageAccumulator& acc, const std::string& label, std::vector<store::CallUsage> steps) {
  if (steps.empty()) return;
  acc.model = label;
  for (auto& step : steps) acc.steps.push_back(std::move(step));
}

}  // namespace

// Control passes through digest, extraction, audit and merge, and the first failure returns its
// text. The row keeps the phase in which that happened; closing the run is left to the caller. The
// shared pointers and values are owned by the coroutine frame, but `trace` is a bare pointer that
// the caller must keep alive until the task ends.
rt::Task<std::expected<BatchCounts, std::string>> ExtractionPipeline::run_batch(
    std::shared_ptr<ExtractionPipeline> pipeline, std::string batch_text, std::vector<store::CoverageRow> coverage,
    std::shared_ptr<RunRow> row, slots::EngineHandle extractor, slots::EngineHandle auditor, std::string source,
    std::function<bool()> source_present, StageTrace* trace, rt::CancellationToken cancel,
    std::optional<std::set<std::string>> passage_ids, std::optional<std::string> subject) {
  // Read before the wait for a permit, so a slow read holds none, and merges that finish during
  // the wait are not in the digest. The auditor's lookups do see them.
  auto read_digest = [pipeline, source] { return pipeline->source_digest(source); };
  auto digest = co_await rt::spawn_blocking(std::move(read_digest));
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  pipeline->set_phase(*row, RunPhase::Queued);
  auto extract_permit = co_await pipeline->extract_permits_->acquire(cancel);
  // A permit can be granted just as the run is cancelled; the second test stops such a batch
  // before its model call.
  if (!extract_permit || cancel.is_cancelled()) co_return std::unexpected(std::string(kAborted));

  pipeline->set_phase(*row, RunPhase::Extracting);
  std::string first_message = digest->text ? *digest->text + "\n\n" + batch_text : batch_text;
  std::vector<store::CallUsage> extractor_usage;
  auto findings = co_await extractor_stage(extractor, std::move(first_message), passage_ids,
                                           std::move(digest->known_ids), cancel, &extractor_usage);
  // Recorded before the result is looked at, so that the calls of a failed stage are accounted for
  // too.
  fold_usage(trace->extractor, label_of(*extractor), std::move(extractor_usage));
  pipeline->update_row_usage(*row, *trace);
  if (!findings) {
    extract_permit->release();
    co_return std::unexpected(std::move(findings.error()));
  }
  // The row leaves "extracting" before the permit is handed on, so the
  // listed rows never show more extracting parts than there are permits.
  pipeline->set_phase(*row, RunPhase::Waiting);
  extract_permit->release();
  // Held through the count, the audit and the merge. Letting it go in between would allow another
  // batch to add a node that this auditor never saw and this merge would then create again.
  auto audit_permit = co_await pipeline->audit_permits_->acquire(cancel);
  if (!audit_permit) co_return std::unexpected(std::string(kAborted));

  pipeline->set_phase(*row, RunPhase::Auditing);
  auto count_nodes = [pipeline]() -> std::expected<std::size_t, std::string> {
    auto nodes = pipeline->graph_->read_nodes_merged();
    if (!nodes) return std::unexpected(nodes.error().message());
    return nodes->size();
  };
  auto node_count = co_await rt::spawn_blocking(std::move(count_nodes));
  if (!node_count) co_return std::unexpected(std::move(node_count.error()));

  AuditVerdicts verdicts;
  // Without propositions there is no identity to decide, so no auditor call is made. The merge
  // still runs, because the coverage rows have to be stored.
  if (!findings->propositions.empty()) {
    std::set<std::string> submitted;
    for (const auto& f : findings->propositions) submitted.insert(f.id);
    std::string view = auditor::auditor_view(findings->propositions, *node_count, subject);
    std::vector<store::CallUsage> auditor_usage;
    auto audited = co_await auditor_stage(auditor, pipeline->map_source_, std::move(view), std::move(submitted),
                                          cancel, &auditor_usage);
    fold_usage(trace->auditor, label_of(*auditor), std::move(auditor_usage));
    pipeline->update_row_usage(*row, *trace);
    if (!audited) co_return std::unexpected(std::move(audited.error()));
    verdicts = std::move(*audited);
  } else {
    pipeline->update_row_usage(*row, *trace);
  }
  // The last look at the token: once the merge is handed to the blocking pool, a cancel no longer
  // stops the batch.
  if (cancel.is_cancelled()) co_return std::unexpected(std::string(kAborted));

  pipeline->set_phase(*row, RunPhase::Merging);
  store::MergeInput input;
  input.chat_id = source;
  input.findings = std::move(findings->propositions);
  input.chains = std::move(findings->chains);
  input.coverage_rows = std::move(coverage);
  input.created_at = core::timefmt::now_iso();
  input.discipline = subject;
  input.links = std::move(verdicts.links);
  input.cross_discipline = std::move(verdicts.cross_discipline);
  // The presence test runs inside the merge job, right before apply_merge, so a chat deleted
  // during the audit is noticed. An empty function counts as present.
  auto merge = [pipeline, present = std::move(source_present), input = std::move(input)]() mutable {
    input.source_present = present ? present() : true;
    return store::merge::apply_merge(*pipeline->graph_, std::move(input));
  };
  auto merged = co_await rt::spawn_blocking(std::move(merge));
  audit_permit->release();
  if (!merged) co_return std::unexpected(merged.error().message());
  // The merge call can succeed without having merged; an outcome other than Merged is reported as
  // a vanished source.
  const auto* counts = std::get_if<store::Merged>(&*merged);
  if (counts == nullptr) co_return std::unexpected(std::string(kSourceGone));
  const BatchCounts result = *counts;
  // Sent after the merge, so a subscriber that reads the map on this event finds the batch in it.
  // A batch that created no node sends it too.
  pipeline->emit(GraphChanged{pipeline->graph_->revision()});
  co_return result;
}

}  // namespace veltrani::agents::extraction
