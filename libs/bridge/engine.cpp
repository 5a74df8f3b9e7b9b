/*
 * Runs a conversation turn through a Claude CLI process and reports it as a stream of engine
 * events. start_turn spawns a task that sends Started and enters run_turn, which either continues
 * a process parked by an earlier turn or launches a fresh one. Continuing depends on
 * HeldFacts::continuation: same fingerprint, same history, and new messages that answer exactly
 * the held tool calls. Histories are compared in normalized form, so what is parked must go
 * through normalize as well. A successful turn that stops for tool use and has a conversation key
 * parks its process; otherwise the process is closed.
 */
#include "bridge/engine.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "bridge/env.h"
#include "bridge/launch.h"
#include "bridge/reuse.h"
#include "engine/tool.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {

namespace {

constexpr std::string_view kTiming = "veltrani::timing";
// How long a failed turn waits for the stderr reader to drain the pipe.
constexpr auto kStderrDrainWait = std::chrono::seconds(2);

bool only_tool_results(const engine::Message& m) {
  // An empty message is ruled out first, since all_of is true for an empty range and the message
  // would pass as a set of results.
  if (m.role != engine::Role::User || m.content.empty()) return false;
  return std::ranges::all_of(m.content,
                             [](const engine::ContentPart& p) { return std::holds_alternative<engine::ToolResult>(p); });
}

}  // namespace

// Collects what has to stay the same for a later turn to reuse a running process. The messages are
// left out because they grow from turn to turn; continuation compares them separately.
Fingerprint Fingerprint::of(const ClaudeCliConfig& config, const engine::TurnRequest& request) {
  Fingerprint f;
  f.model = request.model;
  f.effort = launch::effort_word(request.thinking);
  f.system_prompt = request.system;
  f.tools = engine::to_json(request.tools);
  auto vars = env::process_env();
  f.env = env::sanitized_env(vars, config.config_dir);
  // The overlay goes in last, so a name present in both ends up with the overlay's value.
  for (const auto& [name, value] : config.env_overlay) f.env.insert_or_assign(name, value);
  f.cli_path = config.cli_path;
  f.mcp_server_name = config.mcp_server_name;
  return f;
}

// Returns the results for the held calls, in the order the new messages list them, or nothing when
// the request is not an exact continuation, in which case the process is not reused.
std::optional<std::vector<ResultForCall>> HeldFacts::continuation(const Fingerprint& new_fingerprint,
                                                                  const engine::MessageList& new_messages) const {
  if (!(fingerprint == new_fingerprint)) return std::nullopt;
  if (messages.size() >= new_messages.size()) return std::nullopt;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!(messages[i] == new_messages[i])) return std::nullopt;
  }
  if (pending.empty()) return std::nullopt;
  std::vector<ResultForCall> results;
  std::vector<bool> taken(pending.size(), false);
  for (std::size_t i = messages.size(); i < new_messages.size(); ++i) {
    const auto& m = new_messages[i];
    if (!only_tool_results(m)) return std::nullopt;
    for (const auto& part : m.content) {
      const auto& result = std::get<engine::ToolResult>(part);
      auto it = std::ranges::find(pending, result.tool_call_id, &std::pair<std::string, std::string>::first);
      if (it == pending.end() || it->second != result.tool_name) return std::nullopt;
      const auto at = static_cast<std::size_t>(it - pending.begin());
      // A second result for the same call refuses the whole continuation. Without this, two
      // results for call A could pass the count check below while call B got none.
      if (taken[at]) return std::nullopt;
      taken[at] = true;
      results.push_back(ResultForCall{result.tool_call_id, result.content, result.is_error});
    }
  }
  // Each result took a different pending call, so equal counts mean none is left unanswered. With
  // two pending calls and one result, 1 != 2 and the continuation is refused.
  if (results.size() != pending.size()) return std::nullopt;
  return results;
}

engine::EngineIdentity ClaudeCliEngine::identity() const {
  return engine::EngineIdentity{"claude-cli", model_, "Claude (" + model_ + ")"};
}

engine::Capabilities ClaudeCliEngine::capabilities() const {
  engine::Capabilities c;
  c.input_modalities = {engine::Modality::Text, engine::Modality::Image};
  c.thinking_levels = {engine::ThinkingLevel::Low, engine::ThinkingLevel::Medium, engine::ThinkingLevel::High,
                       engine::ThinkingLevel::XHigh, engine::ThinkingLevel::Max};
  return c;
}

namespace {

// Takes its arguments by value because the spawned coroutine can outlive the start_turn call that
// created it. If sending Started finds no listener, it stops before a process is claimed or
// launched.
rt::Task<void> turn_task(ClaudeCliConfig config, engine::TurnRequest request, engine::EventSender events) {
  engine::EngineEvent started = engine::event::Started{};
  const bool listening = co_await events.send(std::move(started));
  if (!listening) co_return;
  auto running = turn::run_turn(std::move(config), std::move(request), std::move(events));
  co_await std::move(running);
}

}  // namespace

engine::EngineEventStream ClaudeCliEngine::start_turn(engine::TurnRequest request) const {
  request.model = model_;
  auto [sender, stream] = engine::event::event_channel(256);
  rt::spawn(executor_, turn_task(config_, std::move(request), std::move(sender)));
  return std::move(stream);
}

namespace turn {

engine::MessageList normalize(const engine::MessageList& messages) {
  engine::MessageList out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // True when no part would be dropped. The lambda picks out the parts to drop, so a message
    // that had no parts to begin with is kept as it is.
    const bool keep_all = std::ranges::none_of(m.content, [](const engine::ContentPart& p) {
      if (std::holds_alternative<engine::ThinkingPart>(p)) return true;
      const auto* t = std::get_if<engine::TextPart>(&p);
      return t && t->text.empty();
    });
    // Unchanged messages stay shared, not copied.
    if (keep_all) {
      out.push_back(messages.shared(i));
      continue;
    }
    engine::Message copy;
    copy.role = m.role;
    for (const auto& p : m.content) {
      if (std::holds_alternative<engine::ThinkingPart>(p)) continue;
      if (const auto* t = std::get_if<engine::TextPart>(&p); t && t->text.empty()) continue;
      copy.content.push_back(p);
    }
    // Pushed even if empty, so that indexes still line up when continuation compares two
    // histories. For example, a thinking part, an empty text and "hi" become one part, "hi".
    out.push_back(std::move(copy));
  }
  return out;
}

// Gives run_turn the ids to claim a parked process by. Messages are visited backwards but the
// parts inside one forwards: trailing messages with results [a, b] and then [c] give c, a, b.
std::optional<std::vector<std::string>> trailing_result_ids(const engine::MessageList& messages) {
  std::vector<std::string> ids;
  for (std::size_t i = messages.size(); i > 0; --i) {
    const auto& m = messages[i - 1];
    if (!only_tool_results(m)) break;
    for (const auto& part : m.content) ids.push_back(std::get<engine::ToolResult>(part).tool_call_id);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Expects results that continuation accepted and whose ids are still in pending_calls, which
// run_turn checks first. Answering the calls lets the program go on, and drive then follows the
// turn to its outcome.
rt::Task<Outcome> continue_turn(LiveProcess& live, std::vector<ResultForCall> results, rt::Clock::time_point start,
                                const ClaudeCliConfig& config, const engine::TurnRequest& request,
                                const engine::EventSender& events, MessageBuilder& builder, TurnTimings& timings) {
  timings.reused = true;
  live.turns_served += 1;
  // Comes before the replies go out, because the program may start its next message as soon as a
  // held call returns.
  live.admission.next_message();
  for (auto& result : results) {
    auto waiting = live.pending_calls.find(result.id);
    if (waiting == live.pending_calls.end()) continue;
    CallReply reply = std::move(waiting->second);
    live.pending_calls.erase(waiting);
    CallOutcome done{CallOutcome::Done{std::move(result.content), result.is_error}};
    reply.send(std::move(done));
  }
  if (live.control.context_window) {
    engine::EngineEvent window = engine::event::ContextWindow{*live.control.context_window};
    const bool sent = co_await events.send(std::move(window));
    // The calls are already answered here, so the process no longer waits in them; the Aborted
    // outcome makes run_turn close it instead of parking it.
    if (!sent) co_return std::unexpected(BridgeError{BridgeError::Aborted{}});
  }
  auto driving = drive(start, live, config, request, events, builder, timings);
  co_return co_await std::move(driving);
}

namespace {

// A failure the program itself caused while it waited (it gave up a held
// call and moved on) says nothing about the learner's turn: that turn is
// served by a new program instead.
bool caused_by_program(const BridgeError& error) {
  const auto* v = error.as<BridgeError::AdmissionViolation>();
  return v && (v->violation.kind == Violation::Kind::MovedOnWhileWaiting ||
               v->violation.kind == Violation::Kind::RefusedBeforeAdmission);
}

engine::message::AssistantMessage partial_of(const MessageBuilder& builder) {
  engine::message::AssistantMessage m;
  m.usage = builder.usage;
  m.content = builder.parts;
  return m;
}

rt::Task<void> send_failed(const engine::EventSender& events, const MessageBuilder& builder, const BridgeError& error) {
  engine::EngineEvent failed = engine::event::Failed{partial_of(builder), error.message(), error.kind()};
  co_await events.send(std::move(failed));
}

void log_timing(const TurnTimings& t, rt::Clock::time_point start, const engine::TurnRequest& request,
                const MessageBuilder& builder, bool ok) {
  auto optional_ms = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  logging::debug(kTiming, "bridge.launch",
                 {{"reused", t.reused},
                  {"gate_ms", t.gate_ms},
                  {"setup_ms", t.setup_ms},
                  {"spawn_ms", t.spawn_ms},
                  {"first_stdout_ms", optional_ms(t.first_stdout_ms)},
                  {"first_token_ms", optional_ms(t.first_token_ms)},
                  {"generate_end_ms", process::ms_since(start)},
                  {"system_prompt_bytes", request.system ? request.system->size() : std::size_t{0}},
                  {"tools", request.tools.size()},
                  {"input_tokens", builder.usage.input_tokens},
                  {"cache_read_tokens", builder.usage.cache_read_tokens},
                  {"cache_write_tokens", builder.usage.cache_write_tokens},
                  {"output_tokens", builder.usage.output_tokens},
                  {"ok", ok}});
}

}  // namespace

rt::Task<void> run_turn(ClaudeCliConfig config, engine::TurnRequest request, engine::EventSender events) {
  const auto start = rt::Clock::now();
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<ProcessRegistry> registry = config.registry ? config.registry : reuse::global();
  std::optional<std::string> conversation = request.conversation_key;
  // An empty key counts as no key: the turn neither claims a parked process nor parks its own.
  if (conversation && conversation->empty()) conversation.reset();
  Fingerprint fingerprint = Fingerprint::of(config, request);
  engine::MessageList normalized = normalize(request.messages);
  MessageBuilder builder;
  TurnTimings timings;

  std::optional<reuse::Claimed> claimed;
  if (conversation) {
    if (auto ids = trailing_result_ids(normalized)) {
      auto claiming = registry->claim(*conversation, std::move(*ids));
      claimed = co_await std::move(claiming);
    }
  }
  std::unique_ptr<LiveProcess> live;
  std::optional<Outcome> outcome;
  if (claimed) {
    if (auto* held = std::get_if<reuse::Claimed::Live>(&claimed->value)) {
      live = std::move(held->process);
      auto results = live->held.continuation(fingerprint, normalized);
      // Matching facts are not enough: the process must still hold a waiting call for each result,
      // since continue_turn skips a result that has none.
      const bool waiting = results && std::ranges::all_of(*results, [&](const ResultForCall& r) {
                             return live->pending_calls.contains(r.id);
                           });
      if (waiting) {
        auto continuing = continue_turn(*live, std::move(*results), start, config, request, events, builder, timings);
        outcome = co_await std::move(continuing);
      } else {
        // Closing is spawned separately so that this turn does not wait for the old process before
        // launching a new one.
        rt::spawn(ex, LiveProcess::close(std::move(live)));
      }
    } else {
      auto& failed = std::get<reuse::Claimed::Failed>(claimed->value);
      // The claim brought back a failure instead of a process. If this request would have
      // continued that process, the stored error becomes this turn's result and nothing is
      // launched; a mismatch or a failure that caused_by_program accepts falls through to a fresh
      // turn.
      if (failed.facts->continuation(fingerprint, normalized) && !caused_by_program(failed.error)) {
        co_await send_failed(events, builder, failed.error);
        co_return;
      }
    }
    claimed.reset();
  }
  if (!outcome) {
    auto launching = turn::fresh_turn(fingerprint, start, config, request, events, builder, timings);
    auto [fresh_outcome, fresh_live] = co_await std::move(launching);
    outcome = std::move(fresh_outcome);
    live = std::move(fresh_live);
  }

  log_timing(timings, start, request, builder, outcome->has_value());
  if (!*outcome) {
    std::string tail;
    if (live) {
      // An exited program's last lines may still be in the pipe; a running
      // one's tail is taken as it stands.
      const bool exited = live->child.try_wait().has_value();
      auto reading = exited ? live->final_stderr_text(kStderrDrainWait) : live->stderr_text();
      tail = co_await std::move(reading);
    }
    logging::debug(kTiming, "bridge.launch.failed", {{"error", outcome->error().message()}, {"stderr_tail", tail}});
    co_await send_failed(events, builder, outcome->error());
  } else {
    engine::EngineEvent done = engine::event::Done{**outcome};
    co_await events.send(std::move(done));
  }
  if (!live) co_return;
  // Without a key a later turn could not claim the process, and without held calls its
  // continuation would be refused.
  const bool park = outcome->has_value() && (*outcome)->stop_reason == engine::StopReason::ToolUse && conversation;
  if (!park) {
    co_await LiveProcess::close(std::move(live));
    co_return;
  }
  engine::MessageList held = normalized;
  engine::Message last;
  last.role = engine::Role::Assistant;
  last.content = (*outcome)->content;
  engine::MessageList last_alone{std::move(last)};
  // The next request brings this reply back in its history and normalizes it, so the stored copy
  // is normalized too; a thinking part left in would make the comparison fail.
  held.push_back(normalize(last_alone).shared(0));
  live->held.messages = std::move(held);
  live->held.pending.clear();
  std::vector<std::string> ids;
  for (const auto& call : live->admission.admitted) {
    live->held.pending.emplace_back(call.id, call.name);
    ids.push_back(call.id);
  }
  // Ownership passes to the registry here, so held must be filled in before this call and live
  // must not be used after it.
  registry->park(*conversation, std::move(ids), std::move(live), config.max_parked,
                 std::chrono::duration_cast<rt::Duration>(config.park_idle_timeout), request.cancel, ex);
}

}  // namespace turn
}  // namespace veltrani::bridge
