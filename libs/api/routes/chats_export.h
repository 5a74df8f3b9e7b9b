// A session as a download, and the archive pieces the session downloads
// share.
//
//   GET /api/chats/{id}/markdown   the session as "{slug}.md", or as
//                                  "{slug}.zip" holding "session.md" and
//                                  the files the learner sent
//
// The attached files are read whole on the blocking pool, and the archive
// is built in memory. Nothing is written and no lock is taken.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "api/latex/zip/zip.h"
#include "api/routes/routes.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace chats {

// The stored files of the attachments the session's messages sent, each
// once, under its archive path ("attachments/" + its unique name, then "/"
// and the member path for a folder's file), in listing order. A copy that
// is gone gives nothing; a file that cannot be read, or whose name would
// leave "attachments/", is left out with the warning "attachment left out
// of the export". Never fails: a failed read job gives no entries.
// `record` is read before the first suspension only.
rt::Task<std::vector<latex::zip::Entry>> attachment_entries(std::shared_ptr<AppState> state,
                                                            const store::SessionRecord& record);

// 200 with "content-type" "application/zip", then "content-disposition"
// naming `base` + ".zip", and the stored archive of `entries` in their
// order. An archive the format cannot hold is 413 "archive_too_large"
// instead of a corrupt download.
routes::Reply zip_response(std::string_view base, std::span<const latex::zip::Entry> entries,
                           const latex::zip::Limits& limits = {});

}  // namespace chats

namespace routes::chats {

rt::Task<Reply> export_markdown(Call& call);

}  // namespace routes::chats
}  // namespace veltrani::api
