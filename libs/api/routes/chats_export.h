// A session as a download, and the archive pieces the session downloads
// share.
//
//   GET /api/chats/{id}/markdown   the session as "{slug}.md", or as
//                                  "{slug}.zip" holding "session.md" and
//                                  the files the learner sent
//
// The attached files are read twice on the blocking pool, a piece at a
// time: once for their lengths and checksums before the answer starts (so
// that what cannot be packed is refused, and what cannot be read is left
// out, while the status can still say so), then again as the archive goes
// out. However many files a session holds, the download holds one piece of
// them. Nothing is written and no lock is taken.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/zip/zip.h"
#include "api/routes/routes.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace chats {

// A stored file of the archive: its entry as its first reading found it.
struct PackedFile {
  documents::zip::Sealed entry;
  std::filesystem::path disk_path;
};

// The stored files of the attachments the session's messages sent, each
// once, under its archive path ("attachments/" + its unique name, then "/"
// and the member path for a folder's file), in listing order. A copy that
// is gone gives nothing; a file that cannot be read, or whose name would
// leave "attachments/", is left out with the warning "attachment left out
// of the export". Never fails: a failed read job gives no files.
// `record` is read before the first suspension only.
rt::Task<std::vector<PackedFile>> attachment_files(std::shared_ptr<AppState> state,
                                                   const store::SessionRecord& record);

// Takes one piece of the archive; false when nobody takes any more.
using Sink = std::function<rt::Task<bool>(std::string piece)>;

// An archive whose first entries are held in memory and whose other
// entries are stored files, read as they are sent.
struct Archive {
  documents::zip::Layout layout;
  std::vector<std::string> held;             // the bytes of the first held.size() entries
  std::vector<std::filesystem::path> files;  // one for each entry after those
};

// Refuses what the format cannot hold (see zip_response).
std::expected<Archive, documents::zip::ZipError> plan_archive(std::vector<documents::zip::Entry> held,
                                                          std::vector<PackedFile> files,
                                                          const documents::zip::Limits& limits = {});

// Hands the archive to `sink` in pieces of at most 64 KiB (headers and the
// trailer may come whole), reading each stored file on the blocking pool
// a piece at a time between the sink's waits. False when the sink refused a piece, or a
// file no longer reads as it did at first (the archive is then cut short;
// it is logged).
rt::Task<bool> send_archive(std::shared_ptr<const Archive> archive, Sink sink);

// 200 with "content-type" "application/zip", then "content-disposition"
// naming `base` + ".zip", and the stored archive of `entries` in their
// order. An archive the format cannot hold is 413 "archive_too_large"
// instead of a corrupt download.
routes::Reply zip_response(std::string_view base, std::span<const documents::zip::Entry> entries,
                           const documents::zip::Limits& limits = {});

// The same answer for `held` followed by `files`, its body streamed from a
// task on `executor` as send_archive makes it. A body that breaks off ends
// the response early, without its last chunk, so that the client sees an
// incomplete transfer.
routes::Reply archive_response(const rt::Executor& executor, std::string_view base,
                               std::vector<documents::zip::Entry> held, std::vector<PackedFile> files,
                               const documents::zip::Limits& limits = {});

}  // namespace chats

namespace routes::chats {

rt::Task<Reply> export_markdown(Call& call);

}  // namespace routes::chats
}  // namespace veltrani::api
