// GET /api/search: which web search engine the background jobs' web search
// resolves to and what to tell the learner about it: {"available": true,
// "engine", "reason" (the resolution's note, or "")}. Resolved afresh from
// the default configuration on each request; reads no store or setting.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::search {

rt::Task<Reply> status(Call& call);

}  // namespace veltrani::api::routes::search
