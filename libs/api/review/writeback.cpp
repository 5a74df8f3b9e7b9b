/*
 * Gathers the graded answers of one session, applies those its rider does not yet hold to the
 * shared review document in one store update, then opens the session in a second update to append
 * the results. Both callbacks work from the same list of events and one reading of the clock, so
 * the ladder and the rider agree on when an answer was given. If the first update fails the second
 * is skipped, and a later call finds the same answers still to be applied.
 */
#include "api/review/writeback.h"

#include <algorithm>

#include "api/events.h"
#include "api/review/live.h"
#include "api/state.h"
#include "logging/log.h"
#include "store/review/dates.h"
#include "store/review/graded.h"
#include "store/review/ladder.h"

namespace veltrani::api::review {

namespace {

constexpr std::string_view kTarget = "veltrani::review";

// The rider already holds this very answer: applied to "review.json" by an
// earlier write-back.
bool recorded(const store::ReviewRider& rider, const store::GradeEvent& event) {
  return std::ranges::any_of(rider.results, [&](const store::ReviewResult& r) {
    return r.node_id == event.node_id && r.call_id == event.call_id;
  });
}

}  // namespace

bool writeback(AppState& state, std::string_view session) {
  auto outcome = state.chats->load(session);
  if (!outcome || !outcome->view()) return false;
  const store::SessionRecord& record = *outcome->view();
  if (!record.review) return false;
  auto events = store::review::graded_answers(record);
  if (events.empty()) return false;
  const std::int64_t now = now_ms(state);

  // An absent or unreadable time falls back to the one `now` of this call, so both updates stamp
  // such an answer alike.
  auto grade_time = [&](const store::GradeEvent& e) {
    if (e.at) {
      if (auto t = store::review::parse_iso_ms(*e.at)) return *t;
    }
    return now;
  };

  bool doc_written = false;
  auto apply = [&](store::ReviewDoc& doc) -> std::expected<void, store::StoreError> {
    for (const auto& event : events) {
      if (recorded(*record.review, event)) continue;
      // A node graded before it has an entry starts at strength 1 and due at once; the grade below
      // then moves it like any other.
      auto [it, inserted] = doc.nodes.try_emplace(event.node_id);
      if (inserted) {
        it->second.strength = 1;
        it->second.next_due = store::review::iso(now);
        it->second.seeded = store::Seeded::New;
        it->second.seeded_at = store::review::iso(now);
      }
      // Call "c_c1" of "chat_w" becomes "chat_w:c_c1", which keeps equal call ids of different
      // sessions apart in the shared document.
      const std::string key = std::string(session) + ":" + event.call_id;
      store::review::apply_grade(it->second, event.grade, event.attempt, grade_time(event), key);
    }
    return {};
  };
  auto updated = state.review->update(apply);
  if (!updated) {
    logging::warn(kTarget, "review store writeback failed",
                  {{"chat", std::string(session)}, {"error", updated.error().message()}});
  } else {
    doc_written = updated->changed;
  }

  // Results are recorded only for answers whose grade now stands in
  // "review.json", so that a recorded result always means "applied".
  bool results_added = false;
  if (updated) {
    auto record_results = [&](store::SessionRecord& fresh) -> std::expected<bool, store::StoreError> {
      if (!fresh.review) return false;
      bool added = false;
      for (const auto& event : events) {
        // Checked against the freshly loaded session, not the snapshot above, since the rider may
        // have gained results in between.
        if (fresh.review->result(event.node_id, event.attempt) != nullptr) continue;
        fresh.review->results.push_back({event.node_id, event.grade, event.attempt, event.call_id,
                                         store::review::iso(grade_time(event))});
        added = true;
      }
      return added;
    };
    auto saved = state.chats->update(session, record_results);
    if (!saved) {
      logging::warn(kTarget, "review results writeback failed",
                    {{"chat", std::string(session)}, {"error", saved.error().message()}});
    } else {
      results_added = saved->value_or(false);
    }
  }

  // Either half alone is a change: the rider can still gain results when the document already held
  // the grades.
  if (doc_written || results_added) state.events.emit(AppEvent::review_changed());
  return doc_written || results_added;
}

}  // namespace veltrani::api::review
