#include "api/turns/wake.h"

#include <algorithm>

namespace veltrani::api {

namespace {

bool has_id(const std::vector<store::MarkerMessage>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const store::MarkerMessage& m) { return m.id == id; });
}

template <typename Handed>
bool was_handed(const std::vector<Handed>& handed, std::string_view id) {
  return std::any_of(handed.begin(), handed.end(), [&](const Handed& h) { return h.marker.id == id; });
}

}  // namespace

void LiveRuns::hand_locked(Session& s, store::MarkerMessage marker) {
  if (was_handed(s.handed, marker.id)) return;
  s.handed.push_back({s.live, marker});
  s.live->hand(std::move(marker));
}

std::shared_ptr<agents::turn::SteerQueue> LiveRuns::register_live_run(std::string_view session) {
  std::lock_guard lock(mu_);
  auto& s = sessions_[std::string(session)];
  // What an earlier run still holds stays its own until that run settles.
  s.live = std::make_shared<agents::turn::SteerQueue>();
  for (auto& marker : std::exchange(s.waiting, {})) hand_locked(s, std::move(marker));
  return s.live;
}

bool LiveRuns::hand_learner_steer(std::string_view session, store::MarkerMessage marker) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.live) return false;
  hand_locked(it->second, std::move(marker));
  return true;
}

void LiveRuns::enqueue(std::string_view session, store::MarkerMessage marker) {
  std::lock_guard lock(mu_);
  auto& s = sessions_[std::string(session)];
  if (s.live) {
    hand_locked(s, std::move(marker));
  } else if (!has_id(s.waiting, marker.id) && !was_handed(s.handed, marker.id)) {
    s.waiting.push_back(std::move(marker));
  }
}

void LiveRuns::settle(std::string_view session, SettleReport report) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !report.run) return;
  Session& s = it->second;
  report.run->reclaim();
  if (s.live == report.run) s.live.reset();
  std::vector<store::MarkerMessage> back;
  std::vector<Handed> others;
  for (auto& entry : s.handed) {
    if (entry.run != report.run) {
      others.push_back(std::move(entry));
      continue;
    }
    bool kept = !report.failed && std::find(report.persisted.begin(), report.persisted.end(), entry.marker.id) !=
                                      report.persisted.end();
    if (!kept) back.push_back(std::move(entry.marker));
  }
  s.handed = std::move(others);
  if (s.live) {
    // A newer run registered before this settle: it takes them now.
    for (auto& marker : back) hand_locked(s, std::move(marker));
  } else {
    // What the turn did not persist waits for the next one, before anything
    // that came in meanwhile.
    back.insert(back.end(), std::make_move_iterator(s.waiting.begin()), std::make_move_iterator(s.waiting.end()));
    s.waiting = std::move(back);
  }
  if (!s.live && s.handed.empty() && s.waiting.empty()) sessions_.erase(it);
}

}  // namespace veltrani::api
