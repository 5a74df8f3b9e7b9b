// Cram sheets over HTTP:
//   POST   /api/review/cram              writes a new sheet with the strong
//                                        model (optional {"examId", "minutes"})
//   GET    /api/review/cram              the kept sheets, newest first
//   GET    /api/review/cram/{id}         one whole sheet
//   DELETE /api/review/cram/{id}         removes a sheet
//   POST   /api/review/cram/{id}/drill   records drill results; misses go
//                                        back on the review ladder
// "review-changed" is announced after a sheet is saved, deleted or drilled.
// The creation waits for the whole model conversation; when the client
// closes its connection meanwhile, the model call is cancelled and nothing
// is saved.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::cram {

rt::Task<Reply> create(Call& call);
rt::Task<Reply> list(Call& call);
rt::Task<Reply> get(Call& call);
rt::Task<Reply> remove(Call& call);
rt::Task<Reply> drill(Call& call);

}  // namespace veltrani::api::routes::cram
