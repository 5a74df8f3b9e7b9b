// The repairs made to each model reply (a finished one, or the partial one
// of a failure) before the turn stores it, in this order:
//   1. each tool call's arguments repaired against its tool's input schema,
//      so that the stored call and the executed call are the same;
//   2. double-escaped line breaks in the prose of tool arguments healed;
//   3. "open_response" calls given the session's default rubric and word
//      guide where they left them out;
//   4. reference lists restored against the session's known sources;
//   5. prose that restates what "send_to_user" already delivered dropped;
//   6. once the turn (or this reply) concluded, prose narrating the learner
//      dropped, and after a delivered conclusion all plain prose.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/message.h"
#include "agents/turn/agent.h"
#include "tools/framework/registry.h"

namespace veltrani::agents::turn {

// What the turn knows when a reply arrives.
struct ReplyContext {
  std::string_view chat_id;
  // The texts delivered through "send_to_user" in earlier steps.
  std::span<const std::string> delivered;
  // A "conclude" or "probe_done" call succeeded in an earlier step.
  bool concluded = false;
  // ...and a delivery followed it.
  bool delivered_after_conclusion = false;
};

void heal_call_arguments(engine::message::AssistantMessage& reply, const tools::ToolRegistry& registry);
void heal_call_prose(engine::message::AssistantMessage& reply);
// Only when the agent holds "open_response"; an unset rubric style counts as 2.
void fill_open_response_defaults(engine::message::AssistantMessage& reply, const BuiltAgent& agent);
// Text parts and the "message" of "send_to_user" calls; only when the agent
// knows citations.
void restore_references(engine::message::AssistantMessage& reply, const BuiltAgent& agent);
void drop_restated(engine::message::AssistantMessage& reply, std::span<const std::string> delivered,
                   std::string_view chat_id);
void drop_after_conclusion(engine::message::AssistantMessage& reply, bool concluded,
                           bool delivered_after_conclusion, std::string_view chat_id);

// All of them, in order.
void repair_reply(engine::message::AssistantMessage& reply, const BuiltAgent& agent, const ReplyContext& context);

}  // namespace veltrani::agents::turn
