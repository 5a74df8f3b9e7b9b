// Routes that act on a session's conversation beside the learner's input:
//
//   POST /api/chats/{id}/dismiss      a question or practice problem set
//                                     aside: now, or parked (202) until the
//                                     running turn ends
//   POST /api/chats/{id}/artifact-ui  {"inverted"} on a figure or demo
//
// The body's "input" carries the request (absent counts as null).
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::chat {

rt::Task<Reply> dismiss(Call& call);
rt::Task<Reply> artifact_ui(Call& call);

}  // namespace veltrani::api::routes::chat
