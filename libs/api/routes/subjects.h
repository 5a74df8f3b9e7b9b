// The subject routes: what a learner may choose from, and the choice.
//
//   GET /api/subjects               {"disciplines": [{"id", "label",
//                                   "family"}], "books": [{"id", "title"}],
//                                   "booksError"? (only when the textbook
//                                   list could not be had)}
//   PUT /api/chats/{id}/subject     {"discipline", "kind"?, "book"?}
//                                   -> {"subject": {...}}, source "user"
//
// A subject set here replaces any earlier one and is never overwritten by
// inference. The checks run in a fixed order (session, discipline, kind,
// book list, book) so that a body with several faults names the first.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::subjects {

rt::Task<Reply> list(Call& call);
rt::Task<Reply> put_subject(Call& call);

}  // namespace veltrani::api::routes::subjects
