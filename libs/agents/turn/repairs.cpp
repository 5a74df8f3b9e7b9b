/*
 * Edits one model reply in place, pass after pass, before the turn stores it. The argument passes
 * run first, so that later ones read calls in their repaired shape. The dropping passes run last,
 * because they compare the reply's prose with its own "send_to_user" messages and need both after
 * their references were restored. No state is kept here between replies: what earlier steps
 * delivered or concluded arrives in the ReplyContext.
 */
#include "agents/turn/repairs.h"

#include "agents/citations.h"
#include "agents/prose.h"
#include "agents/tools/open_response.h"
#include "agents/turn/restatement.h"
#include "logging/log.h"
#include "tools/framework/heal.h"

namespace veltrani::agents::turn {
namespace {

constexpr std::string_view kTarget = "veltrani_agents::turn";

bool calls_one_of(const engine::message::AssistantMessage& reply, std::string_view a, std::string_view b) {
  for (const auto& part : reply.content) {
    if (const auto* call = std::get_if<engine::ToolCall>(&part); call && (call->name == a || call->name == b)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void heal_call_arguments(engine::message::AssistantMessage& reply, const tools::ToolRegistry& registry) {
  for (auto& part : reply.content) {
    auto* call = std::get_if<engine::ToolCall>(&part);
    if (call == nullptr) continue;
    // A call that names a tool the registry does not hold keeps its arguments as they came.
    if (auto tool = registry.get(call->name)) {
      call->arguments = tools::heal::heal_arguments(std::move(call->arguments), tool->input_schema());
    }
  }
}

void heal_call_prose(engine::message::AssistantMessage& reply) {
  for (auto& part : reply.content) {
    if (auto* call = std::get_if<engine::ToolCall>(&part)) prose::heal_tool_arguments(call->name, call->arguments);
  }
}

void fill_open_response_defaults(engine::message::AssistantMessage& reply, const BuiltAgent& agent) {
  if (!agent.tools.get("open_response")) return;
  std::optional<std::uint8_t> style;
  // An agent without a scope ends at the same fallback as a scope whose style is unset.
  if (agent.scope) style = agent.scope->rubric_style();
  for (auto& part : reply.content) {
    auto* call = std::get_if<engine::ToolCall>(&part);
    if (call && call->name == "open_response") open_response::fill_defaults(call->arguments, style.value_or(2));
  }
}

void restore_references(engine::message::AssistantMessage& reply, const BuiltAgent& agent) {
  if (agent.citations.empty()) return;
  for (auto& part : reply.content) {
    if (auto* t = std::get_if<engine::TextPart>(&part)) {
      if (auto restored = citations::restore_references(t->text, agent.citations)) t->text = std::move(*restored);
    } else if (auto* call = std::get_if<engine::ToolCall>(&part); call && call->name == "send_to_user") {
      // The model wrote these arguments, so their shape is checked first; a missing or non-string
      // message leaves the call as it is.
      if (!call->arguments.is_object()) continue;
      auto message = call->arguments.find("message");
      if (message == call->arguments.end() || !message->is_string()) continue;
      if (auto restored = citations::restore_references(message->get_ref<const std::string&>(), agent.citations)) {
        *message = std::move(*restored);
      }
    }
  }
}

void drop_restated(engine::message::AssistantMessage& reply, std::span<const std::string> delivered,
                   std::string_view chat_id) {
  if (const std::size_t dropped = restate::drop_restated_prose(reply, delivered); dropped > 0) {
    logging::debug(kTarget, "turn: dropped prose restating a send_to_user delivery",
                   {{"chat", chat_id}, {"dropped", dropped}});
  }
}

void drop_after_conclusion(engine::message::AssistantMessage& reply, bool concluded,
                           bool delivered_after_conclusion, std::string_view chat_id) {
  // `concluded` covers earlier steps alone. A reply that itself calls "conclude" is recognised by
  // the call's name, before that call has run, so its narration goes in the same step.
  if (!concluded && !calls_one_of(reply, "conclude", "probe_done")) return;
  std::size_t dropped = restate::drop_learner_narration(reply);
  // Parts the first filter removed are already gone, so the two counts add up without overlap.
  if (delivered_after_conclusion) dropped += restate::drop_post_closing_prose(reply);
  if (dropped > 0) {
    logging::debug(kTarget, "turn: dropped prose after the delivered conclusion",
                   {{"chat", chat_id}, {"dropped", dropped}});
  }
}

void repair_reply(engine::message::AssistantMessage& reply, const BuiltAgent& agent, const ReplyContext& context) {
  heal_call_arguments(reply, agent.tools);
  heal_call_prose(reply);
  fill_open_response_defaults(reply, agent);
  restore_references(reply, agent);
  // Runs on restored text: a reference list changed in the message but not yet in the prose could
  // hide a restatement.
  drop_restated(reply, context.delivered, context.chat_id);
  drop_after_conclusion(reply, context.concluded, context.delivered_after_conclusion, context.chat_id);
}

}  // namespace veltrani::agents::turn
