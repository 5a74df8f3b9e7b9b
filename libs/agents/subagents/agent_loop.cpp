/*
 * Runs a subagent's conversation with a model until it finishes, fails, is cancelled or uses up
 * its turns. The drive loop sends the whole conversation through call_model, which reduces the
 * event stream to one step holding either a reply or an end. Tool calls in the reply are executed
 * in order and their results appended as the next user message, which starts another turn. Usage
 * and activity go out through awaited callbacks along the way; the remaining functions turn token
 * counts and tool arguments into what such callbacks report.
 */
#include "agents/subagents/agent_loop.h"

#include <utility>
#include <vector>

#include "core/utf8.h"

namespace veltrani::agents::subagents::agent_loop {

namespace {

using engine::ContentPart;
using engine::Message;

// Null for arguments that are not an object, a missing key or a value of another type. The pointer
// leads into args, so it is valid only while they live unchanged.
const std::string* string_arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

}  // namespace

rt::Task<ModelStep> call_model(std::shared_ptr<const engine::Engine> engine, engine::TurnRequest request) {
  auto stream = engine->start_turn(std::move(request));
  ModelStep step;
  for (;;) {
    auto event = co_await stream.next();
    // A stream that ends without a Done or Failed event has delivered no complete reply, so it
    // counts as a failure.
    if (!event) {
      step.end = Failed{std::string(kStreamEnded)};
      co_return step;
    }
    if (auto* done = std::get_if<engine::event::Done>(&*event)) {
      // Read before the next line moves the message away.
      step.usage = usage_step(done->message);
      step.reply = std::move(done->message);
      co_return step;
    }
    if (auto* failed = std::get_if<engine::event::Failed>(&*event)) {
      if (failed->kind == engine::FailureKind::Aborted) {
        step.end = Cancelled{};
      } else {
        // Tokens spent before the failure are still reported; an aborted call reports none.
        step.usage = usage_step(failed->partial);
        step.end = Failed{std::move(failed->error)};
      }
      co_return step;
    }
  }
}

rt::Task<LoopOutcome> drive(std::string task, std::shared_ptr<const engine::Engine> engine, std::string system_prompt,
                            std::shared_ptr<const tools::ToolRegistry> registry, rt::CancellationToken cancel,
                            UsageCallback on_usage, ActivityCallback on_activity, std::uint32_t turn_budget,
                            std::optional<engine::ThinkingLevel> thinking) {
  const engine::EngineIdentity identity = engine->identity();
  const std::string label = identity.provider + ":" + identity.model;
  engine::MessageList conversation;
  conversation.push_back(Message::user_text(task));
  std::optional<std::string> last_text;

  for (std::uint32_t turn = 0;; ++turn) {
    // Tested before the model call, so a budget of 2 allows two calls and runs the tools of both,
    // and a budget of 0 ends at once without text.
    if (turn >= turn_budget) co_return OutOfTurns{std::move(last_text)};
    engine::TurnRequest request;
    request.model = identity.model;
    request.messages = conversation;
    request.tools = registry->definitions();
    request.system = system_prompt;
    request.cancel = cancel;
    request.thinking = thinking;
    std::shared_ptr<const engine::Engine> step_engine = engine;
    ModelStep step = co_await call_model(std::move(step_engine), std::move(request));
    // Reported before the end is looked at, so that a failed step's usage is counted too.
    if (step.usage) {
      std::string step_label = label;
      co_await on_usage(std::move(step_label), std::move(*step.usage));
    }
    if (step.end) co_return std::move(*step.end);

    engine::message::AssistantMessage& reply = *step.reply;
    std::string text = reply.text();
    // Remembered for running out of turns; a reply with only tool calls does not erase earlier
    // text.
    if (!blank(text)) last_text = text;
    std::vector<engine::ToolCall> calls;
    for (const auto& part : reply.content) {
      if (const auto* call = std::get_if<engine::ToolCall>(&part)) calls.push_back(*call);
    }
    Message assistant;
    assistant.role = engine::Role::Assistant;
    assistant.content = reply.content;
    conversation.push_back(std::move(assistant));
    // Calls of a reply that did not stop for them are never run.
    if (reply.stop_reason != engine::StopReason::ToolUse || calls.empty()) co_return Finished{std::move(text)};

    Message results;
    results.role = engine::Role::User;
    for (auto& call : calls) {
      std::string name = call.name;
      core::Json args = call.arguments;
      co_await on_activity(std::move(name), std::move(args));
      std::string tool = call.name;
      core::Json tool_args = call.arguments;
      tools::ExecutedTool executed = co_await registry->execute(std::move(tool), std::move(tool_args), cancel);
      // Carries the call's id, so the model can match each result to its call.
      engine::ToolResult result{call.id, call.name, std::move(executed.content), executed.is_error};
      results.content.emplace_back(std::move(result));
    }
    conversation.push_back(std::move(results));
    // Checked after the whole batch; the tools receive the same token and can react to it sooner.
    if (cancel.is_cancelled()) co_return Cancelled{};
  }
}

store::CallUsage usage_step(const engine::message::AssistantMessage& message) {
  store::CallUsage u;
  u.input_tokens = message.usage.input_tokens;
  u.output_tokens = message.usage.output_tokens;
  u.cache_read_tokens = message.usage.cache_read_tokens;
  u.cache_write_tokens = message.usage.cache_write_tokens;
  return u;
}

std::optional<std::string> host_of(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // With no slash, question mark or hash the search gives npos and the whole rest is taken. A port
  // stays: "host:80/a?b" gives "host:80".
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string activity_line(std::string_view tool_name, const core::Json& arguments) {
  // The lead stands alone when the argument is missing; with a query of tides it becomes:
  // searching "tides".
  auto quoted = [&](std::string_view lead, std::string_view key) {
    const std::string* v = string_arg(arguments, key);
    return v ? std::string(lead) + " \"" + *v + "\"" : std::string(lead);
  };
  if (tool_name == "web_search") return quoted("searching", "query");
  if (tool_name == "scholar_search") return quoted("searching papers", "query");
  if (tool_name == "scholar_paper") {
    const std::string* doi = string_arg(arguments, "doi");
    return doi ? "reading paper record " + *doi : std::string("reading paper record");
  }
  if (tool_name == "web_fetch" || tool_name == "web_fetch_pdf") {
    const std::string* url = string_arg(arguments, "url");
    auto host = url ? host_of(*url) : std::nullopt;
    return host ? "fetching " + *host : std::string("fetching");
  }
  return "running " + std::string(tool_name);
}

}  // namespace veltrani::agents::subagents::agent_loop
