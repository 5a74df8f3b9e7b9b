// Starting a review session: under the review lock, seed the map's new
// nodes, answer with today's open review session when there is one, else
// pick up to five due nodes (of the chosen exam's scope), admit the
// learner's strong model, save a new practice session whose rider names
// them and whose one message is "Start my review", and mark it open.
//
// Admission and the save run inside the review lock: both are synchronous
// and reach no network, so the lock is never held across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/error.h"
#include "api/review/live.h"
#include "api/turns/admission.h"
#include "store/review/pick.h"
#include "store/session/record.h"

namespace veltrani::api::review {

inline constexpr std::size_t kPickLimit = 5;

// What a start found or made.
struct Started {
  struct New {
    PreparedConversation prepared;
    store::SessionRecord record;
    std::vector<std::string> picked;
  };
  std::variant<OpenReview, New> value;
  // "review.json" was written.
  bool wrote = false;
};

// The map's due nodes (within the exam's scope when one is given), in map
// order, ready for picking.
std::vector<store::Candidate> due_candidates(const AppState& state, const Live& live, const store::ReviewDoc& doc,
                                             const store::Exam* exam, std::int64_t now);

// The new review session's record: "Review — {date}" (or "Review — {exam} —
// {date}"), kind "practice", the strong slot's model when it names one, the
// rider, and the learner's "Start my review".
std::expected<store::SessionRecord, ApiError> build_record(const AppState& state, const std::vector<std::string>& picked,
                                                           const store::Exam* exam, std::int64_t now);

// The whole start under the review lock. When writing "review.json" fails
// after the new session was saved, the session file is removed again, so no
// session without a turn is left in the list.
std::expected<Started, ApiError> start(AppState& state, const Live& live, const std::optional<std::string>& exam_id,
                                       std::int64_t now);

}  // namespace veltrani::api::review
