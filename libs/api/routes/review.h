// The learner's spaced review over HTTP:
//   GET    /api/review             what is due today, the exams, the open review
//   POST   /api/review/exams       a new exam (JSON body)
//   DELETE /api/review/exams/{id}  removes an exam
//   POST   /api/review/session     starts (or returns) today's review session
// Every call first brings "review.json" up to date with the knowledge map;
// "review-changed" is announced whenever the file was written, and
// "chats-changed" when a review session was created.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::review {

rt::Task<Reply> summary(Call& call);
rt::Task<Reply> create_exam(Call& call);
rt::Task<Reply> delete_exam(Call& call);
rt::Task<Reply> start_session(Call& call);

}  // namespace veltrani::api::routes::review
