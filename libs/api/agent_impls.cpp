/*
 * Answers the agents' lookups from the stores. Each call reads again and hands back its own copy
 * of the value, so no result depends on an earlier call or points into a loaded record.
 */
#include "api/agent_impls.h"

#include "agents/text.h"
#include "core/utf8.h"
#include "store/settings/settings.h"

namespace veltrani::api {

namespace {

// Null for a store error and for an outcome without a record alike. Callers keep the outcome in a
// local while they use the pointer.
const store::SessionRecord* loaded(const std::expected<store::LoadOutcome, store::StoreError>& outcome) {
  return outcome ? outcome->loaded() : nullptr;
}

}  // namespace

store::ResolvedSettings SettingsReader::resolved() const {
  return store::settings::resolve(store::settings::load(file_));
}

std::optional<std::string> ChatStoreTitles::title(std::string_view chat_id) const {
  auto outcome = chats_->load(chat_id);
  const auto* record = loaded(outcome);
  if (record == nullptr) return std::nullopt;
  return record->title;
}

std::optional<std::string> ChatStoreDisciplines::discipline(std::string_view chat_id) const {
  auto outcome = chats_->load(chat_id);
  const auto* record = loaded(outcome);
  if (record == nullptr || !record->subject) return std::nullopt;
  return record->subject->discipline;
}

std::optional<std::string> GraphTargetResolver::resolve(std::string_view target) const {
  auto nodes = graph_->read_nodes_merged();
  if (!nodes) return std::nullopt;
  const std::string_view wanted = core::utf8::trim(target);
  for (const auto& node : *nodes) {
    if (node.id == wanted) return node.id;
  }
  // A second pass, so that an id anywhere in the map beats an equal name on an earlier node.
  for (const auto& node : *nodes) {
    if (agents::equals_ascii_ci(node.name, wanted)) return node.id;
  }
  return std::nullopt;
}

}  // namespace veltrani::api
