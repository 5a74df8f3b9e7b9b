// GET /api/jobs?chatId=: the background jobs of one session, their records
// as stored, most recently updated first (records without "updatedAt"
// last, ties in the store's order), with whether a turn runs in the
// session: {"jobs": [...], "turnInFlight"}. Each read may start the
// recovery sweep (at most one every 30 s), so a session opened after a
// restart catches up on what its jobs left undelivered or unfinished.
//
// "chatId" is trimmed; absent, blank or not a safe id is 400 "chatId is
// required", and given twice the query is malformed. A session that does
// not exist simply has no jobs.
#pragma once

#include <vector>

#include "api/routes/routes.h"
#include "store/jobs/record.h"

namespace veltrani::api::routes::jobs {

rt::Task<Reply> list(Call& call);

// Newest "updatedAt" first, missing last, stable.
void sort_by_activity(std::vector<store::JobRecord>& records);

}  // namespace veltrani::api::routes::jobs
