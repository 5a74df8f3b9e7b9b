/*
 * Holds the markers handed in from outside until the turn takes them; reclaim swaps the whole list
 * out under the lock, so inject_steers sends events and edits the record after the lock is
 * released.
 */
#include "agents/turn/steer_queue.h"

#include "agents/tools/scope.h"
#include "agents/turn/deps.h"
#include "agents/turn/stamp.h"

namespace veltrani::agents::turn {

void SteerQueue::hand(store::MarkerMessage marker) {
  std::lock_guard lock(mu_);
  for (const auto& queued : queued_) {
    if (queued.id == marker.id) return;
  }
  queued_.push_back(std::move(marker));
}

std::vector<store::MarkerMessage> SteerQueue::reclaim() {
  std::lock_guard lock(mu_);
  return std::exchange(queued_, {});
}

void inject_steers(store::SessionRecord& record, const TurnDeps& deps, std::vector<std::string>& ids,
                   std::vector<std::string>& taken, TurnScope* scope) {
  if (!deps.steer) return;
  for (store::MarkerMessage& marker : deps.steer->reclaim()) {
    // Noted here because the branches below move the marker, and before the duplicate check, so
    // that a marker the record already holds still counts as taken.
    taken.push_back(marker.id);
    if (record.has_message_id(marker.id)) continue;
    if (marker.custom_type == "learner-steer") {
      store::UserMessage user;
      user.id = std::move(marker.id);
      user.content = std::move(marker.content);
      user.timestamp = std::move(marker.timestamp);
      push_message(record, deps, ids, std::move(user));
      if (scope) scope->learner_spoke();
    } else {
      push_message(record, deps, ids, std::move(marker));
    }
  }
}

}  // namespace veltrani::agents::turn
