// The learner's doors into a session's conversation:
//
//   POST /api/chat                    {chatId, input, intent?, quote?,
//                                     attachments?} -> {"ok": true[,
//                                     "imports"]}, or {"ok": true,
//                                     "turnStarted": false} when the input
//                                     was only recorded
//   POST /api/chats/{id}/steer        a remark for the running turn
//   POST /api/chats/{id}/dismiss      a question or practice problem set
//                                     aside: now, or parked (202) until the
//                                     running turn ends
//   POST /api/chats/{id}/artifact-ui  {"inverted"} on a figure or demo
//
// The input is validated before the model is admitted, again after the
// compaction gate, and a third time under the session store's lock, which
// decides what is stored. Once stored, an input is never refused: when the
// turn slot was taken meanwhile it is answered as recorded, so a client
// never sends it twice.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::chat {

rt::Task<Reply> submit(Call& call);
rt::Task<Reply> steer(Call& call);
rt::Task<Reply> dismiss(Call& call);
rt::Task<Reply> artifact_ui(Call& call);

}  // namespace veltrani::api::routes::chat
