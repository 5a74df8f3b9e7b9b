// A session as a LaTeX download.
//
//   GET /api/chats/{id}/latex   "{slug}.tex" (application/x-tex) when the
//                               document stands alone, else "{slug}.zip"
//                               holding "session.tex", the figures under
//                               "figures/" and the attached files under
//                               "attachments/"
//
// The session and settings are read and the document rendered on the
// blocking pool; attached files are read there too, a piece at a time, as
// the archive is sent (chats_export.h). Nothing is written and no lock is
// taken, so a turn running meanwhile is not reflected.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::latex_export {

rt::Task<Reply> export_latex(Call& call);

}  // namespace veltrani::api::routes::latex_export
