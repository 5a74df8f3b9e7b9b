// After every saved turn, the grades a review session's tutor gave move
// their nodes on the interval ladder in "review.json" and become results of
// the session's rider. The transcript reports every graded answer again on
// every turn, so each counts once: an answer whose result (same node, same
// grading call) the rider already holds is not applied again, even after its
// history row was trimmed away; "review.json" is changed first and the rider
// only once that write stood. The two locks are never held together.
#pragma once

#include <string_view>

namespace veltrani::api {

class AppState;

namespace review {

// Whether "review.json" was written or a rider result added; announces
// "review-changed" then. Never fails: store errors are logged, a session
// that does not load or carries no rider changes nothing.
bool writeback(AppState& state, std::string_view session);

}  // namespace review
}  // namespace veltrani::api
