/*
 * Collects announced intents and incoming calls in either order and releases calls only after
 * complete_batch has closed the announcement. bridge_call and cancel change what is waiting, and
 * try_admit then matches it against the intents. next_message clears everything that belongs to
 * one message but keeps the spent ids and the declared tools.
 */
#include "bridge/admission.h"

#include <algorithm>

#include "core/json_equal.h"

namespace veltrani::bridge {

Admission::Admission(const std::vector<std::string>& declared_tools)
    : declared(declared_tools.begin(), declared_tools.end()) {}

std::expected<void, Violation> Admission::bridge_call(std::optional<std::string_view> tool_use_id,
                                                      std::string_view name, core::Json arguments) {
  if (!tool_use_id || tool_use_id->empty()) return std::unexpected(Violation{Violation::Kind::MissingToolUseId, {}});
  // The id is spent even by a call refused below, so a retry under the same
  // id cannot slip through later.
  if (!bridge_ids.emplace(*tool_use_id).second) {
    return std::unexpected(Violation{Violation::Kind::ReusedToolUseId, {}});
  }
  if (!declared.contains(name)) return std::unexpected(Violation::undeclared_tool(std::string(name)));
  pending.push_back(PendingCall{std::string(*tool_use_id), std::string(name), std::move(arguments)});
  return {};
}

void Admission::next_message() {
  intents.clear();
  pending.clear();
  admitted.clear();
  cancelled.clear();
  batch_complete = false;
}

std::expected<void, Violation> Admission::complete_batch() {
  if (intents.empty()) return std::unexpected(Violation{Violation::Kind::InvalidBatch, {}});
  // The set holds views into the intents' own ids, so the duplicate check has to finish before the
  // erase below moves them.
  std::set<std::string_view> seen;
  for (const auto& intent : intents) {
    if (!seen.insert(intent.id).second) return std::unexpected(Violation{Violation::Kind::InvalidBatch, {}});
  }
  // Cancelled intents go only after the checks for an empty batch and duplicates, so a batch whose
  // calls were all cancelled still completes, with no intents left.
  std::erase_if(intents, [&](const Intent& intent) { return cancelled.contains(intent.id); });
  batch_complete = true;
  return {};
}

std::expected<void, Violation> Admission::stream_tool_result_gate(std::string_view id) const {
  auto is_intent = std::ranges::any_of(intents, [&](const Intent& i) { return i.id == id; });
  auto is_admitted = std::ranges::any_of(admitted, [&](const engine::ToolCall& c) { return c.id == id; });
  // An id known to this message in any role is refused; one that it does not know passes.
  if (is_intent || is_admitted || cancelled.contains(id)) {
    return std::unexpected(Violation{Violation::Kind::RefusedBeforeAdmission, {}});
  }
  return {};
}

void Admission::cancel(std::string_view id) {
  // Once admitted, a call has been handed out, so a later cancel has no effect on it.
  if (std::ranges::any_of(admitted, [&](const engine::ToolCall& c) { return c.id == id; })) return;
  std::erase_if(pending, [&](const PendingCall& p) { return p.id == id; });
  cancelled.emplace(id);
  // Before completion the intent stays in the list and complete_batch removes it. Afterwards
  // nobody else would, and fully_admitted would wait for it forever.
  if (batch_complete) std::erase_if(intents, [&](const Intent& i) { return i.id == id; });
}

std::expected<std::vector<engine::ToolCall>, Violation> Admission::try_admit() {
  if (!batch_complete || pending.empty()) return std::vector<engine::ToolCall>{};
  // All pending calls are checked before one is moved. A single mismatch therefore admits none and
  // leaves the pending list as it was.
  for (const auto& call : pending) {
    auto intent = std::ranges::find_if(intents, [&](const Intent& i) { return i.id == call.id; });
    if (intent == intents.end() || intent->name != call.name || !core::json::equal(intent->input, call.arguments)) {
      return std::unexpected(Violation{Violation::Kind::IntentMismatch, {}});
    }
  }
  std::vector<engine::ToolCall> now;
  now.reserve(pending.size());
  for (auto& call : pending) {
    now.push_back(engine::ToolCall{std::move(call.id), std::move(call.name), std::move(call.arguments)});
  }
  pending.clear();
  // Copied, not moved, because the caller gets the same calls back.
  admitted.insert(admitted.end(), now.begin(), now.end());
  return now;
}

bool Admission::fully_admitted() const {
  // With intents t1 and t2 and only t1 admitted, the answer is no; cancelling t2 then removes its
  // intent and makes it yes. An empty list is excluded first, since all_of would be true for it.
  if (!batch_complete || intents.empty() || admitted.empty()) return false;
  return std::ranges::all_of(intents, [&](const Intent& intent) {
    return std::ranges::any_of(admitted, [&](const engine::ToolCall& c) { return c.id == intent.id; });
  });
}

}  // namespace veltrani::bridge
