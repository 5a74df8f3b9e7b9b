/*
 * Drives one tutor turn as a loop of model steps over a session record. Each step sends the
 * conversation, forwards the engine's deltas as events, stores the repaired reply, runs its tool
 * calls and lets the end rules decide whether to go on; waiting steers are added before the first
 * step and between steps. Whatever ended the loop, settle() then completes the record, saves it
 * and sends the last event. The Turn object carries what one step must know of earlier ones, such
 * as delivered texts and a conclusion.
 */
#include "agents/turn/run.h"

#include <chrono>
#include <fmt/format.h>

#include "agents/plan/tree.h"
#include "agents/turn/calls.h"
#include "agents/turn/repairs.h"
#include "agents/turn/stamp.h"
#include "agents/turn/steer_queue.h"
#include "agents/turn/wire.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/session/projection.h"
#include "store/session/scans.h"

namespace veltrani::agents::turn {
namespace {

using Clock = std::chrono::steady_clock;
using engine::message::AssistantMessage;

constexpr std::string_view kTiming = "veltrani::timing";

// The text is stored with the reply, and step() compares it with "toolUse" to decide whether to go
// on, so the spelling matters in both places. A missing reason counts as "stop".
std::string_view stop_text(std::optional<engine::StopReason> reason) {
  if (!reason) return "stop";
  switch (*reason) {
    case engine::StopReason::Stop:
      return "stop";
    case engine::StopReason::Length:
      return "length";
    case engine::StopReason::ToolUse:
      return "toolUse";
  }
  return "stop";
}

std::vector<engine::ToolCall> tool_calls(const AssistantMessage& reply) {
  std::vector<engine::ToolCall> out;
  for (const auto& part : reply.content) {
    if (const auto* call = std::get_if<engine::ToolCall>(&part)) out.push_back(*call);
  }
  return out;
}

// A part of white space alone does not count as shown.
bool shows_text(const AssistantMessage& reply) {
  for (const auto& part : reply.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part); t && !core::utf8::trim(t->text).empty()) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string_view>& names) { return fmt::format("{}", fmt::join(names, ",")); }

// The projection's length as compact JSON, measured only for the traces.
std::uint64_t replay_bytes(const store::SessionRecord& record, const std::vector<store::projection::View>& views) {
  // Two views of 10 and 20 bytes give 33 with the brackets and the comma. One view that cannot be
  // written makes the whole measure 0.
  std::string text = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) text += ',';
    if (!core::append_compact(text, store::projection::to_json(record, views[i]))) return 0;
  }
  text += ']';
  return text.size();
}

// What one step's tool calls did.
struct StepFlags {
  bool question = false;
  // Asks for the turn to end, which decide() grants once something was shown.
  bool stop = false;
  // Starts from the reply's own visible text and is also set by a delivery.
  bool shown = false;
  bool probe_done = false;
  bool concluded = false;
  bool delivered = false;
};

// The working state of one turn.
class Turn {
 public:
  // The probe's state and the phase are read here, before a tool can change them: settle()
  // compares against the first, and a plan authored later does not alter `planning_`.
  Turn(const BuiltAgent& agent, const TurnDeps& deps, store::SessionRecord& record)
      : agent_(agent),
        deps_(deps),
        record_(record),
        id_(mint("turn", deps.sources)),
        start_(Clock::now()),
        probe_at_start_(agent.scope && agent.scope->probe_concluded()),
        planning_(agent.kind == AgentKind::Teacher && store::scans::phase(record) == store::SessionPhase::Plan),
        conversation_(agent.jobs.pdf),
        definitions_(engine::ToolList::interned(agent.tools.definitions())) {}

  rt::Task<TurnOutcome> run(RecordSink& sink);

 private:
  void trace_start() const;
  rt::Task<std::optional<engine::EngineEvent>> stream(engine::TurnRequest request, Clock::time_point step_start,
                                                      std::optional<std::uint64_t>& first_token);
  // Repairs, stamps and appends the reply; true when it shows the learner text.
  bool store_reply(AssistantMessage& reply, std::string_view stop, std::optional<std::string> error);
  rt::Task<void> run_calls(const std::vector<engine::ToolCall>& calls, StepFlags& flags);
  void decide(const StepFlags& flags);
  void fail_open_calls(const std::vector<engine::ToolCall>& calls, std::string_view error);
  rt::Task<bool> step();
  void trace_model(const AssistantMessage* reply, std::string_view outcome, Clock::time_point step_start,
                   std::optional<std::uint64_t> first_token) const;
  void write_plan_block();
  void record_usage();
  rt::Task<void> settle(RecordSink& sink);

  // References: the agent, the services and the record must outlive the turn.
  const BuiltAgent& agent_;
  const TurnDeps& deps_;
  store::SessionRecord& record_;
  const std::string id_;
  const Clock::time_point start_;
  const bool probe_at_start_;
  const bool planning_;
  wire::EngineConversation conversation_;
  const engine::ToolList definitions_;  // shared by every step's request

  TurnOutcome out_;
  // One entry per stored reply, the partial reply of a failure included.
  std::vector<store::CallUsage> usages_;
  // The message the turn's usage is attached to; empty as long as no reply was stored.
  std::optional<std::string> first_reply_id_;
  // Grows over the steps and is what later replies are checked against for restated prose.
  std::vector<std::string> delivered_;
  // The last window the engine reported, held until the next reply is stamped with it.
  std::optional<std::uint64_t> pending_window_;
  // Counts requests, from 1; a step cancelled before its request is not counted.
  std::uint64_t step_ = 0;
  // This flag and the next two are set during the turn and not cleared again.
  bool concluded_ = false;
  bool probe_done_ = false;
  bool delivered_after_conclusion_ = false;
  // Empty while the turn goes on; setting it is what stops the loop.
  std::optional<TurnEnd> end_;
};

void Turn::trace_start() const {
  logging::debug(kTiming, "turn.start",
                 {{"chat", record_.id},
                  {"agent", name(agent_.kind)},
                  {"record_messages", record_.messages.size()},
                  {"system_prompt_bytes", agent_.system.size()},
                  {"tools", joined(agent_.tools.names())}});
}

// Forwards events until a terminal one and returns that. An empty result means the stream ended
// without saying how.
rt::Task<std::optional<engine::EngineEvent>> Turn::stream(engine::TurnRequest request, Clock::time_point step_start,
                                                          std::optional<std::uint64_t>& first_token) {
  engine::EngineEventStream events = deps_.engine->start_turn(std::move(request));
  for (;;) {
    std::optional<engine::EngineEvent> e = co_await events.next();
    if (!e) co_return std::nullopt;
    // The text can be moved out because the reply stored later comes whole from the terminal
    // event, not from these deltas.
    if (auto* t = std::get_if<engine::event::TextDelta>(&*e)) {
      if (!first_token) first_token = ms_since(step_start);
      emit(deps_, event::TextDelta{std::move(t->text)});
    } else if (auto* th = std::get_if<engine::event::ThinkingDelta>(&*e)) {
      // Thinking counts as a first token too, so the measure is when the model began, not when the
      // learner first saw text.
      if (!first_token) first_token = ms_since(step_start);
      emit(deps_, event::ThinkingDelta{std::move(th->text)});
    } else if (const auto* w = std::get_if<engine::event::ContextWindow>(&*e)) {
      pending_window_ = w->tokens;
      emit(deps_, event::ContextWindow{w->tokens});
    } else if (engine::is_terminal(*e)) {
      co_return e;
    }
  }
}

bool Turn::store_reply(AssistantMessage& reply, std::string_view stop, std::optional<std::string> error) {
  // Repaired before stamping and in place, so the record and the calls the caller reads from
  // `reply` afterwards agree.
  repair_reply(reply, agent_,
               ReplyContext{record_.id, delivered_, concluded_, delivered_after_conclusion_});
  store::session::AssistantMessage stamped = stamp_assistant(reply, deps_.engine->identity(), pending_window_, stop,
                                                             std::move(error), deps_.sources);
  // Cleared so that a later reply does not carry a window reported before this one.
  pending_window_.reset();
  if (!first_reply_id_) first_reply_id_ = stamped.id;
  usages_.push_back(usage_step(reply));
  push_message(record_, deps_, out_.message_ids, std::move(stamped));
  // Judged after the repairs: a reply whose prose was all dropped as restated shows nothing, and
  // cannot end the turn through its text.
  return shows_text(reply);
}

// A failed reply's calls never run; each gets an error result at once, so
// that the transcript holds no call without its result (providers refuse
// such a conversation on the session's next turn).
void Turn::fail_open_calls(const std::vector<engine::ToolCall>& calls, std::string_view error) {
  for (const auto& call : calls) {
    const auto executed =
        tools::ExecutedTool::error(fmt::format("Not run: the reply failed before this call could run ({}).", error));
    push_message(record_, deps_, out_.message_ids,
                 result_message(call.id, call.name, executed, nullptr, true, deps_.sources));
  }
}

// Calls run one after another in the reply's order. A question or a finished probe does not cut
// the list short; the flags are weighed after the last call.
rt::Task<void> Turn::run_calls(const std::vector<engine::ToolCall>& calls, StepFlags& flags) {
  for (const engine::ToolCall& call : calls) {
    const CallEffect effect = co_await run_call(agent_, deps_, record_, call, out_.message_ids);
    switch (effect.kind) {
      case CallEffect::Kind::QuestionPosed:
        flags.question = true;
        break;
      case CallEffect::Kind::PlanInit:
        // With several plans in a turn the last call's id wins. The plan asks for an end just when
        // the turn began in the plan phase.
        out_.plan_call_id = call.id;
        if (planning_) flags.stop = true;
        break;
      case CallEffect::Kind::ProbeDone:
        // A finished probe counts as a conclusion as well, which later turns on the filters for
        // closing prose.
        flags.stop = flags.probe_done = flags.concluded = true;
        break;
      case CallEffect::Kind::Delivered:
        flags.shown = flags.delivered = true;
        if (effect.delivered_text) delivered_.push_back(*effect.delivered_text);
        break;
      case CallEffect::Kind::Concluded:
        flags.concluded = true;
        break;
      case CallEffect::Kind::Nothing:
        break;
    }
  }
}

// Adds the step's flags to the turn's and applies the end rules, a posed question before
// completion.
void Turn::decide(const StepFlags& flags) {
  // Taken before this step is added, so a finished probe keeps asking for an end: "probe_done"
  // without text in step 2 lets text or a delivery in step 3 complete the turn. A stop asked for
  // by a plan counts in its own step alone.
  const bool probe_done_before = probe_done_;
  probe_done_ = probe_done_ || flags.probe_done;
  concluded_ = concluded_ || flags.concluded;
  // Uses the updated flag, so a delivery in the same step as the conclusion counts, in whichever
  // order the two calls came.
  if (concluded_) delivered_after_conclusion_ = delivered_after_conclusion_ || flags.delivered;
  if (flags.question) {
    end_ = TurnEnd::question();
  } else if ((flags.stop || probe_done_before) && flags.shown) {
    end_ = TurnEnd::completed();
  }
}

void Turn::trace_model(const AssistantMessage* reply, std::string_view outcome, Clock::time_point step_start,
                       std::optional<std::uint64_t> first_token) const {
  std::vector<std::string_view> names;
  if (reply) {
    for (const auto& part : reply->content) {
      if (const auto* call = std::get_if<engine::ToolCall>(&part)) names.push_back(call->name);
    }
  }
  // Without a reply, as when the stream vanished, the usage is traced as zeros.
  const engine::Usage usage = reply ? reply->usage : engine::Usage{};
  const std::uint64_t model_ms = ms_since(step_start);
  // The first token's time is left out when none came, rather than traced as 0.
  if (first_token) {
    logging::debug(kTiming, "turn.step.model",
                   {{"chat", record_.id}, {"step", step_}, {"model_ms", model_ms}, {"first_token_ms", *first_token},
                    {"outcome", outcome}, {"tool_calls", joined(names)}, {"input_tokens", usage.input_tokens},
                    {"cache_read_tokens", usage.cache_read_tokens}, {"cache_write_tokens", usage.cache_write_tokens},
                    {"output_tokens", usage.output_tokens}});
  } else {
    logging::debug(kTiming, "turn.step.model",
                   {{"chat", record_.id}, {"step", step_}, {"model_ms", model_ms}, {"outcome", outcome},
                    {"tool_calls", joined(names)}, {"input_tokens", usage.input_tokens},
                    {"cache_read_tokens", usage.cache_read_tokens}, {"cache_write_tokens", usage.cache_write_tokens},
                    {"output_tokens", usage.output_tokens}});
  }
}

// One model step; false once an end rule fired.
rt::Task<bool> Turn::step() {
  // Checked before the request is built, so a cancelled turn starts no further model call. During
  // the stream the engine holds the token itself.
  if (deps_.cancel.is_cancelled()) {
    end_ = TurnEnd::failed(std::string(kAborted), engine::FailureKind::Aborted);
    co_return false;
  }
  // Read after steers and tool results were appended, so the request contains them.
  const engine::MessageList& messages = conversation_.update(record_);
  ++step_;
  const Clock::time_point step_start = Clock::now();
  // Measuring writes the whole conversation out as JSON, so it is done just when the trace is on.
  // The estimate takes four bytes a token: 8000 bytes are about 2000 tokens.
  if (logging::enabled(logging::Level::Debug, kTiming)) {
    const std::uint64_t bytes = replay_bytes(record_, conversation_.views());
    logging::debug(kTiming, "turn.step.request",
                   {{"chat", record_.id},
                    {"step", step_},
                    {"wire_messages", messages.size()},
                    {"replay_bytes", bytes},
                    {"replay_tokens_est", bytes / 4},
                    {"since_turn_start_ms", ms_since(start_)}});
  }

  const engine::EngineIdentity identity = deps_.engine->identity();
  engine::TurnRequest request{identity.model, messages, definitions_, agent_.system, record_.id, deps_.cancel,
                              deps_.thinking};
  std::optional<std::uint64_t> first_token;
  std::optional<engine::EngineEvent> terminal = co_await stream(std::move(request), step_start, first_token);

  // At most one of the two is set; with neither, the stream vanished. `failed` is not const
  // because storing the partial reply repairs it in place.
  const auto* done = terminal ? std::get_if<engine::event::Done>(&*terminal) : nullptr;
  auto* failed = terminal ? std::get_if<engine::event::Failed>(&*terminal) : nullptr;
  // Traced before the repairs and before the reply is moved out, so it shows the calls as the
  // model made them.
  if (logging::enabled(logging::Level::Debug, kTiming)) {
    trace_model(done ? &done->message : failed ? &failed->partial : nullptr,
                done ? stop_text(done->message.stop_reason) : failed ? "failed" : "vanished", step_start, first_token);
  }

  // There is no reply to store here, so this step adds no message and no usage.
  if (!terminal) {
    end_ = TurnEnd::failed(std::string(kStreamVanished), engine::FailureKind::Other);
    co_return false;
  }
  if (failed) {
    const bool aborted = failed->kind == engine::FailureKind::Aborted;
    // What the model managed to say is kept. The reply is stored first, so the error results
    // follow the calls they answer.
    store_reply(failed->partial, aborted ? "aborted" : "error", failed->error);
    fail_open_calls(tool_calls(failed->partial), failed->error);
    end_ = TurnEnd::failed(failed->error, failed->kind);
    co_return false;
  }

  AssistantMessage reply = std::get<engine::event::Done>(std::move(*terminal)).message;
  const std::string_view stop = stop_text(reply.stop_reason);
  StepFlags flags;
  flags.shown = store_reply(reply, stop, std::nullopt);
  // Read after store_reply(), so the calls that run have their repaired arguments.
  const std::vector<engine::ToolCall> calls = tool_calls(reply);
  // "toolUse" without a single call ends the turn too, since no result would come to go on from.
  if (stop != "toolUse" || calls.empty()) {
    end_ = TurnEnd::completed();
    co_return false;
  }
  co_await run_calls(calls, flags);
  decide(flags);
  co_return !end_.has_value();
}

// Appends a snapshot of the plan when the turn authored one.
void Turn::write_plan_block() {
  if (!out_.plan_call_id) return;
  // Derived from the call's id, so the same plan call cannot leave two blocks in a record.
  const std::string id = "plan-block-" + *out_.plan_call_id;
  if (record_.has_message_id(id)) return;
  // Reads the record's tree, which is why settle() writes a changed tree back first. A tree that
  // cannot be read gives no block.
  const std::optional<PlanTree> tree = PlanTree::from_record_value(record_.tree);
  if (!tree) return;
  const DerivedStatuses statuses = derive_statuses(record_, *tree);
  const core::Clock& clock = deps_.sources.clock_or_system();
  store::MarkerMessage block;
  block.id = id;
  block.custom_type = "plan-block";
  block.display = true;
  block.timestamp = core::timefmt::now_iso(clock);
  core::Json details = core::Json::object();
  details["kind"] = "full";
  details["at"] = core::timefmt::now_iso(clock);
  // An explicit null keeps the key present when no node is current.
  details["current"] = statuses.current ? core::Json(*statuses.current) : core::Json(nullptr);
  core::Json nodes = core::Json::array();
  for (const PlanNode& n : tree->nodes) {
    nodes.push_back({{"id", n.id}, {"title", n.title}, {"status", status_name(statuses.status_of(n.id))}});
  }
  core::Json edges = core::Json::array();
  for (const PlanEdge& e : tree->edges) edges.push_back({{"from", e.from}, {"to", e.to}});
  details["nodes"] = std::move(nodes);
  details["edges"] = std::move(edges);
  block.details = std::move(details);
  push_message(record_, deps_, out_.message_ids, std::move(block));
}

void Turn::record_usage() {
  // A turn that stored no reply, for example one cancelled at once, records no usage.
  if (!first_reply_id_) return;
  const engine::EngineIdentity identity = deps_.engine->identity();
  store::TurnUsage usage;
  usage.id = id_;
  usage.model = identity.provider + ":" + identity.model;
  usage.message_id = first_reply_id_;
  usage.at = core::timefmt::now_iso(deps_.sources.clock_or_system());
  usage.steps = usages_;
  bool known = false;
  // A turn id already in the record is not added again, but the outcome still reports the usage.
  for (const auto& t : record_.turns) known = known || t.id == usage.id;
  if (!known) record_.turns.push_back(usage);
  out_.usage = std::move(usage);
}

// The order matters: the tree goes into the record before the plan block is drawn from it, and
// every change is made before the save.
rt::Task<void> Turn::settle(RecordSink& sink) {
  if (agent_.scope) {
    if (std::optional<PlanTree> tree = agent_.scope->dirty_tree()) record_.tree = tree->to_value();
  }
  write_plan_block();
  record_usage();
  record_.updated_at = core::timefmt::now_iso(deps_.sources.clock_or_system());

  // The paths of step() that stop the loop set an end, so the default is a fallback.
  TurnEnd end = end_.value_or(TurnEnd::completed());
  // Held back until the save is known. Steers count as taken when the record that holds them was
  // saved; otherwise they are reported as unsaved. The clear() gives the moved-from list a
  // definite state.
  std::vector<std::string> taken = std::move(out_.steers_taken);
  out_.steers_taken.clear();
  const std::string chat = record_.id;  // the sink may take the record
  std::expected<void, std::string> saved = co_await sink.save(record_);
  if (saved) {
    out_.steers_taken = std::move(taken);
  } else {
    out_.steers_unsaved = std::move(taken);
    // A turn that had failed keeps its failure kind and gains the save error in its message; one
    // that ended well becomes a failure, as its result was not kept.
    if (end.kind == TurnEndKind::Failed) {
      end.message += "; settlement save also failed: " + saved.error();
    } else {
      end = TurnEnd::failed("settlement save failed: " + saved.error(), engine::FailureKind::Other);
    }
  }
  out_.end = std::move(end);

  logging::debug(kTiming, "turn.end",
                 {{"chat", chat},
                  {"agent", name(agent_.kind)},
                  {"steps", step_},
                  {"end", name(out_.end.kind)},
                  {"plan_authored", out_.plan_call_id.has_value()},
                  {"turn_ms", ms_since(start_)}});
  event::End last;
  last.kind = out_.end.kind;
  if (out_.end.kind == TurnEndKind::Failed) last.failure = out_.end.failure;
  // Sent after the save, so a reader who sees the end knows how the save went.
  emit(deps_, last);
  // True when the probe was concluded during this turn, not when it already was at its start.
  out_.probe_concluded_in_turn = agent_.scope && agent_.scope->probe_concluded() && !probe_at_start_;
}

rt::Task<TurnOutcome> Turn::run(RecordSink& sink) {
  trace_start();
  emit(deps_, event::Start{});
  inject_steers(record_, deps_, out_.message_ids, out_.steers_taken, agent_.scope.get());
  // g++ 12 mis-compiles a co_await in a loop's condition.
  for (;;) {
    const bool more = co_await step();
    if (!more) break;
    // Lets the next request see steers that arrived during the step. After the last step there is
    // no injection, so this turn does not take what arrives then.
    inject_steers(record_, deps_, out_.message_ids, out_.steers_taken, agent_.scope.get());
  }
  co_await settle(sink);
  co_return std::move(out_);
}

}  // namespace

// The working state lives in this coroutine's frame, while the arguments are references: the
// caller keeps them alive until the task has finished.
rt::Task<TurnOutcome> run_turn(const BuiltAgent& agent, const TurnDeps& deps, store::SessionRecord& record,
                               RecordSink& sink) {
  Turn turn(agent, deps, record);
  co_return co_await turn.run(sink);
}

}  // namespace veltrani::agents::turn
