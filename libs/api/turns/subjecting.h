// What a new session is about, guessed in the background from the
// learner's first message: a discipline, course or general learning, and a
// textbook of the cached list when one plainly fits. A cheap model answers
// once per session and process run; the guess is written with the source
// "inferred" unless the learner chose a subject meanwhile (the usage of the
// call is written either way). Every failure ends quietly in the log.
//
// Also here: the turn's warm-up of the textbook list, so that a session
// whose subject names a book gets its real title into the tutor's prompt.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace subjecting {

// Synchronous, reads no file: starts one inference when inference is on,
// the saved record has no subject, holds exactly one learner message with
// a non-blank text, and no inference was started for it in this run.
void maybe_schedule(const std::shared_ptr<AppState>& state, const store::SessionRecord& saved);

// The inference itself: consent, the cheap model, the book list (or none),
// one call, the locked write, "chats-changed" then "record-changed".
rt::Task<void> run(std::shared_ptr<AppState> state, std::string session, std::string message);

// Returns at once; when no list is cached at all and the session's subject
// names a book, fetches the list in a task nobody awaits.
void warm_books_if_needed(const std::shared_ptr<AppState>& state, const store::SessionRecord& record);

}  // namespace subjecting
}  // namespace veltrani::api
