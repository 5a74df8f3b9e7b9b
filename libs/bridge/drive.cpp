/*
 * Runs one turn of the program from its first input to a finished message or an error. drive loops
 * over next_input, which merges program output, bridge messages, cancellation and deadlines into
 * one sequence. Lines go through handle_line to handle_api_event, which builds the message and
 * records announced tool calls, while bridge messages go to handle_bridge_msg. Both paths meet in
 * the shared Admission: whichever of the message stop and the last matching call comes second ends
 * a tool turn. A turn without tools ends at its message stop.
 */
#include <chrono>
#include <string_view>

#include "bridge/control.h"
#include "bridge/turn.h"
#include "core/json.h"
#include "platform/rt/race.h"

namespace veltrani::bridge::turn {

namespace {

using engine::EngineEvent;

// A program that closed its output but goes on running is given this long
// to exit before it is killed, so that a turn never hangs on it.
constexpr auto kExitWait = std::chrono::seconds(5);

// Results of a wait that are not input. In Next, an empty optional means something else again: the
// channel has closed.
struct Cancelled {};
struct DeadlinePassed {};
using Next = std::variant<Cancelled, DeadlinePassed, std::optional<ProcessInput>>;

// The next input, or the token, or the deadline, whichever comes first. A
// line or value already at hand is taken without a wait.
rt::Task<Next> next_input(LiveProcess& live, const rt::CancellationToken& token,
                          std::optional<rt::Clock::time_point> deadline) {
  // The order of these checks is the priority: cancellation, then a passed deadline, then input at
  // hand. A steady flow of lines therefore cannot put off a deadline.
  if (token.is_cancelled()) co_return Next{Cancelled{}};
  if (deadline && *deadline <= rt::Clock::now()) co_return Next{DeadlinePassed{}};
  if (auto ready = live.next_ready()) co_return Next{std::optional<ProcessInput>(std::move(*ready))};
  if (!deadline) {
    // The common wait: the channel's own wait with the token, without the
    // branch a race would start.
    auto receiving = live.input.recv(token);
    auto value = co_await std::move(receiving);
    // An empty value means either a closed channel or a cancelled wait; the token tells which.
    if (!value && token.is_cancelled()) co_return Next{Cancelled{}};
    // Both kinds of wait pass a received value through unbatch, so the caller need not care which
    // one was used.
    if (value) value = live.unbatch(std::move(*value));
    co_return Next{std::move(value)};
  }
  auto receiving = live.input.recv();
  auto got = co_await rt::with_timeout(std::move(receiving), *deadline - rt::Clock::now(), token);
  if (!got) {
    // The race fails in two ways; what is not cancellation is the deadline.
    if (got.error() == rt::WaitError::Cancelled) co_return Next{Cancelled{}};
    co_return Next{DeadlinePassed{}};
  }
  // The outer result says that the wait ended in time, the inner optional whether the channel
  // still had a value.
  if (*got) *got = live.unbatch(std::move(**got));
  co_return Next{std::move(*got)};
}

// An absent time means no limit, so the other one decides; with both absent the wait is unbounded.
std::optional<rt::Clock::time_point> earliest(std::optional<rt::Clock::time_point> a,
                                              std::optional<rt::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Stdout has ended: the exit status, raced against the token and bounded.
rt::Task<Outcome> after_stdout_end(LiveProcess& live, const rt::CancellationToken& token) {
  // Ends in an error on every path, even for exit code 0, because a finished turn would have
  // returned before the output ended. Code 1 is reported as "1", an exit without a code as
  // "signal".
  auto waiting = live.child.wait();
  auto status = co_await rt::with_timeout(std::move(waiting), kExitWait, token);
  if (status) {
    co_return std::unexpected(
        BridgeError{BridgeError::Exited{status->code ? std::to_string(*status->code) : std::string("signal")}});
  }
  // Reached on cancellation and when the wait runs out; in both cases the process must not be left
  // running.
  live.child.kill();
  if (status.error() == rt::WaitError::Cancelled) co_return std::unexpected(BridgeError{BridgeError::Aborted{}});
  co_return std::unexpected(BridgeError{BridgeError::Exited{"signal"}});
}

// For violations that need no detail besides their kind.
BridgeError violation(Violation::Kind kind) { return BridgeError{BridgeError::AdmissionViolation{Violation{kind, {}}}}; }

// Counts replace earlier ones rather than adding up, and absent fields keep their value. If
// message_start reports 10 output tokens and a later message_delta 25, the result is 25, not 35.
void apply_usage(engine::Usage& usage, const stream::UsagePatch& patch) {
  if (patch.input_tokens) usage.input_tokens = *patch.input_tokens;
  if (patch.output_tokens) usage.output_tokens = *patch.output_tokens;
  if (patch.cache_read_input_tokens) usage.cache_read_tokens = *patch.cache_read_input_tokens;
  if (patch.cache_creation_input_tokens) usage.cache_write_tokens = *patch.cache_creation_input_tokens;
}

// Tool blocks add nothing to builder.parts, so an open one has to be looked for separately when
// the first token is timed.
bool any_open_tool_use(const MessageBuilder& builder) {
  for (const auto& [index, block] : builder.open) {
    if (std::holds_alternative<OpenBlock::ToolUse>(block.kind)) return true;
  }
  return false;
}

rt::Task<bool> send_event(const engine::EventSender& events, EngineEvent event) {
  co_return co_await events.send(std::move(event));
}

}  // namespace

// Called after each event that can complete an admission: a bridge call, a cancellation or the
// message stop. Waiting covers both an open batch and one that still lacks calls.
std::expected<Progress, BridgeError> after_admission_progress(Admission& admission) {
  auto admitted = admission.try_admit();
  if (!admitted) return std::unexpected(BridgeError{BridgeError::AdmissionViolation{admitted.error()}});
  return admission.fully_admitted() ? Progress::BatchAdmitted : Progress::Waiting;
}

// The caller keeps pending_calls: a recorded call's reply is parked there under its id, while a
// refused call is answered at once and also ends the turn with the violation.
std::expected<Progress, BridgeError> handle_bridge_msg(BridgeMsg msg, Admission& admission,
                                                       std::map<std::string, CallReply>& pending_calls) {
  if (auto* cancel = std::get_if<BridgeMsg::Cancel>(&msg.value)) {
    admission.cancel(cancel->tool_use_id);
    pending_calls.erase(cancel->tool_use_id);
    // A cancellation can complete the batch, namely when the cancelled call was the last one
    // outstanding.
    return after_admission_progress(admission);
  }
  auto& call = std::get<BridgeMsg::Call>(msg.value);
  std::optional<std::string_view> id;
  // A view into the message's own id, so that string must stay in place until bridge_call has
  // returned.
  if (call.tool_use_id) id = *call.tool_use_id;
  auto recorded = admission.bridge_call(id, call.name, std::move(call.arguments));
  if (!recorded) {
    // The reply is sent before the error is returned, so the caller on the other side learns the
    // reason.
    CallOutcome refused{CallOutcome::Refused{recorded.error().message()}};
    call.reply.send(std::move(refused));
    return std::unexpected(BridgeError{BridgeError::AdmissionViolation{recorded.error()}});
  }
  // Reading the id is sound here because bridge_call refuses calls without one. The reply is
  // stored before admission is tried, so it is already in the map if that ends in a mismatch.
  pending_calls.insert_or_assign(*call.tool_use_id, std::move(call.reply));
  return after_admission_progress(admission);
}

// Handles the lines that are not stream events. Nothing means the turn goes on; an error ends it.
std::optional<BridgeError> handle_meta_line(const stream::CliLine& line, const Admission& admission) {
  if (const auto* a = std::get_if<stream::CliLine::Assistant>(&line.kind)) {
    if (!a->error) return std::nullopt;
    // Both spellings mean a missing sign-in and get their own error; other errors pass on the
    // detail, or the bare error word without one.
    if (*a->error == "authentication_error" || *a->error == "authentication_failed") {
      return BridgeError{BridgeError::NotSignedIn{}};
    }
    return BridgeError{BridgeError::Cli{a->error_detail ? *a->error_detail : *a->error}};
  }
  if (const auto* u = std::get_if<stream::CliLine::User>(&line.kind)) {
    // The program may report results for tools of its own, but not for a call the bridge was to
    // admit. The first refused id ends the turn.
    for (const auto& id : u->tool_result_ids) {
      auto gate = admission.stream_tool_result_gate(id);
      if (!gate) return BridgeError{BridgeError::AdmissionViolation{gate.error()}};
    }
    return std::nullopt;
  }
  if (const auto* r = std::get_if<stream::CliLine::Result>(&line.kind)) {
    if (r->is_error) return BridgeError{BridgeError::Cli{r->text ? *r->text : r->subtype}};
    // A completed message ends the turn before its result line is read, so even a result without
    // an error is a failure here.
    return BridgeError{BridgeError::Cli{"CLI finished without a completed message"}};
  }
  return std::nullopt;
}

// Tool calls are taken from the admitted list, not from the stream, and follow the text and
// thinking parts in the order of their admission.
engine::message::AssistantMessage finish(const MessageBuilder& builder, const Admission& admission,
                                         engine::StopReason stop) {
  engine::message::AssistantMessage message;
  message.usage = builder.usage;
  message.content = builder.parts;
  message.stop_reason = stop;
  if (stop == engine::StopReason::ToolUse) {
    for (const auto& call : admission.admitted) message.content.emplace_back(call);
  }
  return message;
}

// Applies one event of the model's stream to the builder and the admission. The inner optional is
// empty while the message goes on and holds the stop reason once it is done; for tool use that
// needs the whole batch admitted as well. Deltas and stops for an index that is not open are
// ignored.
rt::Task<std::expected<std::optional<engine::StopReason>, BridgeError>> handle_api_event(
    stream::ApiEvent event, Admission& admission, const ClaudeCliConfig& config, const engine::EventSender& events,
    MessageBuilder& builder) {
  using Result = std::expected<std::optional<engine::StopReason>, BridgeError>;
  using stream::ApiEvent;
  if (auto* start = std::get_if<ApiEvent::MessageStart>(&event.kind)) {
    // A new message while announced calls are still outstanding means that the program went on
    // without them. The first message of a turn is exempt, as nothing has been started yet.
    if (builder.started && admission.batch_complete && !admission.fully_admitted()) {
      co_return Result(std::unexpected(violation(Violation::Kind::MovedOnWithoutAdmitting)));
    }
    builder.started = true;
    apply_usage(builder.usage, start->usage);
    co_return Result(std::nullopt);
  }
  if (auto* open = std::get_if<ApiEvent::ContentBlockStart>(&event.kind)) {
    auto& block = open->block.kind;
    if (std::holds_alternative<stream::BlockStart::Text>(block)) {
      // The open block remembers the position in parts rather than a pointer, because a later
      // emplace_back may move the elements.
      builder.parts.emplace_back(engine::TextPart{});
      builder.open.insert_or_assign(open->index, OpenBlock{OpenBlock::Text{builder.parts.size() - 1}});
    } else if (std::holds_alternative<stream::BlockStart::Thinking>(block)) {
      builder.parts.emplace_back(engine::ThinkingPart{});
      builder.open.insert_or_assign(open->index, OpenBlock{OpenBlock::Thinking{builder.parts.size() - 1}});
    } else if (auto* tool = std::get_if<stream::BlockStart::ToolUse>(&block)) {
      // With the server name "veltrani" the prefix is "mcp__veltrani__", 15 characters, so
      // "mcp__veltrani__quiz" is recorded as "quiz". A name without the prefix is not a bridge
      // tool and ends the turn.
      const std::string prefix = "mcp__" + config.mcp_server_name + "__";
      if (!tool->name.starts_with(prefix)) {
        co_return Result(std::unexpected(BridgeError{BridgeError::AdmissionViolation{Violation::native_tool_call(tool->name)}}));
      }
      builder.open.insert_or_assign(open->index,
                                    OpenBlock{OpenBlock::ToolUse{tool->id, tool->name.substr(prefix.size()), {}}});
    } else {
      // Unknown block types are kept as open too, but their deltas match no branch and have no
      // effect.
      builder.open.insert_or_assign(open->index, OpenBlock{OpenBlock::Other{}});
    }
    co_return Result(std::nullopt);
  }
  if (auto* delta = std::get_if<ApiEvent::ContentBlockDelta>(&event.kind)) {
    auto it = builder.open.find(delta->index);
    if (it == builder.open.end()) co_return Result(std::nullopt);
    if (auto* text = std::get_if<stream::BlockDelta::Text>(&delta->delta.kind)) {
      auto* block = std::get_if<OpenBlock::Text>(&it->second.kind);
      if (!block) co_return Result(std::nullopt);
      // The text is appended before it is moved into the event; the other way round the part would
      // stay empty.
      if (auto* part = std::get_if<engine::TextPart>(&builder.parts[block->part])) part->text += text->text;
      EngineEvent out = engine::event::TextDelta{std::move(text->text)};
      const bool sent = co_await send_event(events, std::move(out));
      // An event that cannot be delivered has no listener left, so the turn ends as aborted.
      if (!sent) co_return Result(std::unexpected(BridgeError{BridgeError::Aborted{}}));
    } else if (auto* thinking = std::get_if<stream::BlockDelta::Thinking>(&delta->delta.kind)) {
      auto* block = std::get_if<OpenBlock::Thinking>(&it->second.kind);
      if (!block) co_return Result(std::nullopt);
      if (auto* part = std::get_if<engine::ThinkingPart>(&builder.parts[block->part])) {
        part->text += thinking->thinking;
      }
      EngineEvent out = engine::event::ThinkingDelta{std::move(thinking->thinking)};
      const bool sent = co_await send_event(events, std::move(out));
      if (!sent) co_return Result(std::unexpected(BridgeError{BridgeError::Aborted{}}));
    } else if (auto* input = std::get_if<stream::BlockDelta::InputJson>(&delta->delta.kind)) {
      // The fragments are not valid JSON one by one, for example {"n" and then :1}, so they are
      // only joined here and parsed when the block stops.
      if (auto* block = std::get_if<OpenBlock::ToolUse>(&it->second.kind)) block->input += input->partial_json;
    }
    co_return Result(std::nullopt);
  }
  if (auto* stop = std::get_if<ApiEvent::ContentBlockStop>(&event.kind)) {
    auto it = builder.open.find(stop->index);
    if (it == builder.open.end()) co_return Result(std::nullopt);
    // The block is moved out first, since erase destroys the entry.
    OpenBlock block = std::move(it->second);
    builder.open.erase(it);
    if (auto* tool = std::get_if<OpenBlock::ToolUse>(&block.kind)) {
      core::Json input = core::Json::object();
      // A tool without arguments may stream no input at all; it then counts as an empty object,
      // which is what the call must match.
      if (!blank(tool->input)) {
        auto parsed = core::parse_json(tool->input);
        if (!parsed) co_return Result(std::unexpected(violation(Violation::Kind::IntentArgsNotJson)));
        input = std::move(*parsed);
      }
      admission.intents.push_back(Intent{std::move(tool->id), std::move(tool->name), std::move(input)});
    }
    co_return Result(std::nullopt);
  }
  if (auto* delta = std::get_if<ApiEvent::MessageDelta>(&event.kind)) {
    // The reason arrives before the message stop and is kept until then; a delta without one does
    // not erase it.
    if (delta->stop_reason) builder.stop_reason = delta->stop_reason;
    apply_usage(builder.usage, delta->usage);
    co_return Result(std::nullopt);
  }
  if (std::holds_alternative<ApiEvent::MessageStop>(event.kind)) {
    if (builder.stop_reason == "tool_use") {
      // The batch must be complete before admission is tried, because calls that arrived early are
      // held back until then.
      auto complete = admission.complete_batch();
      if (!complete) co_return Result(std::unexpected(BridgeError{BridgeError::AdmissionViolation{complete.error()}}));
      auto progress = after_admission_progress(admission);
      if (!progress) co_return Result(std::unexpected(progress.error()));
      if (*progress == Progress::BatchAdmitted) co_return Result(engine::StopReason::ToolUse);
      // Some calls are still outstanding. The turn stays open, and a later bridge message will
      // finish it.
      co_return Result(std::nullopt);
    }
    std::optional<std::string_view> word;
    if (builder.stop_reason) word = *builder.stop_reason;
    auto mapped = stream::map_stop_reason(word);
    if (!mapped) co_return Result(std::unexpected(BridgeError{BridgeError::Cli{mapped.error()}}));
    co_return Result(*mapped);
  }
  co_return Result(std::nullopt);
}

// An empty result means keep reading; an outcome, message or error, ends the turn.
rt::Task<std::optional<Outcome>> handle_line(std::string line, rt::Clock::time_point start, LiveProcess& live,
                                             const ClaudeCliConfig& config, const engine::EventSender& events,
                                             MessageBuilder& builder, TurnTimings& timings) {
  if (blank(line)) co_return std::nullopt;
  // Set after the blank check, so empty lines do not count as the first output.
  if (!timings.first_stdout_ms) timings.first_stdout_ms = process::ms_since(start);
  // Control lines are tried first, because they are not part of the stream and would otherwise
  // reach its parser.
  if (auto control = control::parse_control(line)) {
    if (auto window = live.on_control(*control)) {
      EngineEvent out = engine::event::ContextWindow{*window};
      const bool sent = co_await send_event(events, std::move(out));
      if (!sent) co_return Outcome(std::unexpected(BridgeError{BridgeError::Aborted{}}));
    }
    co_return std::nullopt;
  }
  auto parsed = stream::parse_line(line);
  if (!parsed) co_return Outcome(std::unexpected(BridgeError{BridgeError::MalformedStream{}}));
  std::optional<engine::StopReason> stop;
  if (auto* s = std::get_if<stream::CliLine::Stream>(&parsed->kind)) {
    if (std::holds_alternative<stream::ApiEvent::MessageStart>(s->event.kind)) live.request_context_usage();
    // Once a call is admitted the program should be waiting for its result, so any further stream
    // event is a violation. This comes before the event is applied, leaving the builder unchanged.
    if (!live.admission.admitted.empty()) co_return Outcome(std::unexpected(violation(Violation::Kind::MovedOnWhileWaiting)));
    auto handling = handle_api_event(std::move(s->event), live.admission, config, events, builder);
    auto handled = co_await std::move(handling);
    if (!handled) co_return Outcome(std::unexpected(std::move(handled.error())));
    stop = *handled;
  } else if (auto failure = handle_meta_line(*parsed, live.admission)) {
    co_return Outcome(std::unexpected(std::move(*failure)));
  }
  // Checked after the event was handled, so the block that opens the message already counts. Text,
  // thinking and tool blocks do; other blocks do not.
  if (!timings.first_token_ms && (!builder.parts.empty() || any_open_tool_use(builder))) {
    timings.first_token_ms = process::ms_since(start);
  }
  if (stop) co_return Outcome(finish(builder, live.admission, *stop));
  co_return std::nullopt;
}

rt::Task<Outcome> drive(rt::Clock::time_point start, LiveProcess& live, const ClaudeCliConfig& config,
                        const engine::TurnRequest& request, const engine::EventSender& events,
                        MessageBuilder& builder, TurnTimings& timings) {
  // Set once and never moved: calls that trickle in do not extend the time for the rest of the
  // batch.
  std::optional<rt::Clock::time_point> batch_deadline;
  for (;;) {
    // The clock starts when the batch is complete but calls are missing, so time spent generating
    // the tool input does not count.
    if (!batch_deadline && live.admission.batch_complete && !live.admission.fully_admitted()) {
      batch_deadline = rt::Clock::now() + config.batch_timeout;
    }
    // One wait serves two limits, which is why the branch below has to find out which of them has
    // passed.
    auto waiting = next_input(live, request.cancel, earliest(batch_deadline, live.control.init_deadline));
    Next next = co_await std::move(waiting);
    if (std::holds_alternative<Cancelled>(next)) co_return std::unexpected(BridgeError{BridgeError::Aborted{}});
    if (std::holds_alternative<DeadlinePassed>(next)) {
      // Checked first, so an overdue batch ends the turn even if the initialize limit has passed
      // too. With two intents and one admitted call the error carries 2 and 1.
      if (batch_deadline && *batch_deadline <= rt::Clock::now()) {
        co_return std::unexpected(BridgeError{BridgeError::IncompleteBatch{live.admission.intents.size(),
                                                                           live.admission.admitted.size()}});
      }
      // No initialize answer in time: the user message goes without it.
      live.control.init_request_id.reset();
      // Without this the next wait would see the same passed deadline and return at once, and no
      // input would be read again.
      live.control.init_deadline.reset();
      // The exchange empties the slot as the line is taken, so the user message cannot be sent
      // twice.
      if (live.control.queued_line) live.write(*std::exchange(live.control.queued_line, std::nullopt));
      live.request_context_usage();
      continue;
    }
    auto& item = std::get<std::optional<ProcessInput>>(next);
    // A closed channel is treated like the end of the output, as no further line can come from
    // either.
    if (!item || std::holds_alternative<ProcessInput::StdoutEnd>(item->value)) {
      auto ending = after_stdout_end(live, request.cancel);
      co_return co_await std::move(ending);
    }
    if (auto* error = std::get_if<ProcessInput::StdoutError>(&item->value)) {
      co_return std::unexpected(BridgeError{BridgeError::SpawnFailed{"stdout read failed: " + error->detail}});
    }
    if (std::holds_alternative<ProcessInput::BridgeClosed>(item->value)) {
      // Losing the bridge does not end the turn: a message without tools can still finish, and
      // missing calls run into the batch limit.
      live.bridge_open = false;
      continue;
    }
    if (auto* msg = std::get_if<ProcessInput::Bridge>(&item->value)) {
      auto progress = handle_bridge_msg(std::move(msg->msg), live.admission, live.pending_calls);
      if (!progress) co_return std::unexpected(std::move(progress.error()));
      // The last call arrived after the message stop, so the turn ends here and not in
      // handle_line.
      if (*progress == Progress::BatchAdmitted) co_return finish(builder, live.admission, engine::StopReason::ToolUse);
      continue;
    }
    // The other kinds of input were handled above; std::get would throw for one added without its
    // own branch.
    auto& line = std::get<ProcessInput::Line>(item->value);
    auto handling = handle_line(std::move(line.text), start, live, config, events, builder, timings);
    auto handled = co_await std::move(handling);
    if (handled) co_return std::move(*handled);
  }
}

}  // namespace veltrani::bridge::turn
