/*
 * Turns what the engine and the tools return into the messages a session stores, and adds such
 * messages to a record. stamp_assistant and result_message only build a value: they translate the
 * parts in order and take the id (through mint) and the time from the same Sources, so a caller
 * can fix both. push_message is the step that changes a record, and it announces the message
 * through emit first. The one piece of state kept here is the fallback counter inside mint.
 */
#include "agents/turn/stamp.h"

#include <atomic>
#include <limits>

#include "core/ids.h"
#include "core/json_depth.h"
#include "core/timefmt.h"
#include "store/session/nesting.h"

namespace veltrani::agents::turn {

void emit(const TurnDeps& deps, TurnEvent event) {
  if (deps.events) deps.events->send(std::move(event));
}

std::string mint(std::string_view prefix, const Sources& sources) {
  if (auto id = core::ids::mint_id(prefix, sources.random_or_system(), sources.clock_or_system())) return *id;
  // Shared by the whole process and by every prefix, and atomic so that two threads can't draw the
  // same count. fetch_add returns the old value, hence the + 1: if the first fallback is for "msg"
  // at 1700000000000, it is msg_1700000000000_1.
  static std::atomic<std::uint64_t> fallbacks{0};
  return std::string(prefix) + "_" + std::to_string(core::timefmt::now_unix_millis(sources.clock_or_system())) + "_" +
         std::to_string(fallbacks.fetch_add(1) + 1);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A start that lies ahead of now gives 0; cast to unsigned, a negative count would become a huge
  // one. Parts of a millisecond are cut off, so 1.9 ms gives 1.
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

store::CallUsage usage_step(const engine::message::AssistantMessage& reply) {
  store::CallUsage u;
  u.input_tokens = reply.usage.input_tokens;
  u.output_tokens = reply.usage.output_tokens;
  u.cache_read_tokens = reply.usage.cache_read_tokens;
  u.cache_write_tokens = reply.usage.cache_write_tokens;
  return u;
}

void push_message(store::SessionRecord& record, const TurnDeps& deps, std::vector<std::string>& ids,
                  store::StoredMessage message) {
  if (auto id = message.id()) ids.emplace_back(*id);
  // The event is built from the message before the next line moves it away; in the other order it
  // would announce an emptied message.
  emit(deps, event::MessageAppended{message});
  record.messages.push_back(std::move(message));
}

store::session::AssistantMessage stamp_assistant(const engine::message::AssistantMessage& reply,
                                                 const engine::EngineIdentity& engine,
                                                 std::optional<std::uint64_t> context_window,
                                                 std::string_view stop_reason,
                                                 std::optional<std::string> error_message, const Sources& sources) {
  store::session::AssistantMessage out;
  out.content.reserve(reply.content.size());
  for (const engine::ContentPart& part : reply.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      out.content.push_back(store::Block::text(t->text));
    } else if (const auto* th = std::get_if<engine::ThinkingPart>(&part)) {
      store::KnownBlock::Thinking block{th->text};
      // wire.cpp reads "signature" and "redactedData" back by these exact names, so a key renamed
      // here alone would be lost when the reply is next sent to the engine.
      if (th->signature) block.extra["signature"] = *th->signature;
      if (th->redacted_data) block.extra["redactedData"] = *th->redacted_data;
      out.content.emplace_back(std::move(block));
    } else if (const auto* call = std::get_if<engine::ToolCall>(&part)) {
      // Deeper arguments would make the whole record unsavable; such a
      // call is refused rather than run, so nothing is lost by storing {}.
      const bool storable =
          core::json_depth(call->arguments, store::kMaxToolArgumentsDepth + 1) <= store::kMaxToolArgumentsDepth;
      // The id and name are kept in both cases, so a tool result stored later can still be matched
      // to this call.
      out.content.push_back(
          store::Block::tool_call(call->id, call->name, storable ? call->arguments : core::Json::object()));
    }
  }
  out.id = mint("msg", sources);
  out.timestamp = core::timefmt::now_iso(sources.clock_or_system());
  out.provider = engine.provider;
  out.model = engine.model;
  out.usage = store::to_json(usage_step(reply));
  out.stop_reason = std::string(stop_reason);
  out.error_message = std::move(error_message);
  out.context_window = context_window;
  return out;
}

store::ToolResultMessage result_message(std::string_view call_id, std::string_view tool_name,
                                        const tools::ExecutedTool& executed, const core::Json& details,
                                        bool is_error, const Sources& sources) {
  store::ToolResultMessage out;
  out.id = mint("msg", sources);
  out.tool_call_id = std::string(call_id);
  out.tool_name = std::string(tool_name);
  out.content.reserve(executed.content.size());
  for (const engine::ToolResultPart& part : executed.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      out.content.push_back(store::Block::text(t->text));
    } else if (const auto* img = std::get_if<engine::ImagePart>(&part)) {
      core::Json raw = core::Json::object();
      raw["type"] = "image";
      raw["mediaType"] = img->media_type;
      raw["dataBase64"] = img->data;
      out.content.emplace_back(std::move(raw));
    }
  }
  // Null leaves the optional unset; an empty object is not null and is stored.
  if (!details.is_null()) out.details = details;
  out.is_error = is_error;
  out.timestamp = core::timefmt::now_iso(sources.clock_or_system());
  return out;
}

}  // namespace veltrani::agents::turn
