// The attachment routes: files and folders attached to a study session by
// upload or by local path, served back, and taken off again before they
// are sent.
//
//   POST   /api/chats/{id}/attachments             multipart "file" and "folderFile" parts
//   POST   /api/chats/{id}/attachments/from-paths  {"paths": [absolute path, ...]}, local client only
//   GET    /api/chats/{id}/attachments/{aid}?path= a file, a folder member, or {"tree": [...]}
//   DELETE /api/chats/{id}/attachments/{aid}       204 unless the attachment was sent
//
// Both attach routes end in run_batch (one whole attach action on the
// blocking pool under the session's attachment lock) and respond (the answer
// and the "record-changed" event). Nothing of a failed action stays: its
// batch folder is removed, and copies it stored are removed again when the
// session record cannot take them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "store/attachstore/batch.h"
#include "store/session/attachments.h"

namespace veltrani::api {

class AppState;

namespace routes::attachments {

// What the upload handler streams to its writer. `End` says the body was
// read to its last part; a writer that sees the channel close without it
// gives the action up, so a request cut short is never committed.
struct Msg {
  struct Begin {
    std::string name;  // the part's file name, or "file"
    std::optional<std::string> declared_type;
    bool member = false;  // a "folderFile" part
  };
  struct Chunk {
    std::string bytes;
  };
  struct Abort {};
  struct End {};
  std::variant<Begin, Chunk, Abort, End> value;
};

// A successful attach action.
struct Outcome {
  std::vector<store::Attachment> attachments;  // made by the commit, in its order
  std::vector<store::Skipped> skipped;          // files given directly that the caps refused
};

using Fill = std::function<std::expected<void, ApiError>(store::attachstore::Batch&)>;

// The download's query: a member of a folder attachment, relative to the
// folder's root.
struct GetParams {
  std::optional<std::string> path;
};

// The caps both attach routes pass.
store::attachstore::AttachCaps attach_caps();

// One attach action, start to end; blocks the calling thread (a thread of
// the blocking pool) for all of it, the fill included.
std::expected<Outcome, ApiError> run_batch(AppState& state, const std::string& session,
                                           store::attachstore::AttachCaps caps, const Fill& fill);

// The answer to an action; "errors" is added when `errors` is given.
// Announces "record-changed" when something was attached.
Reply respond(AppState& state, const std::string& session, const Outcome& outcome,
              const std::optional<core::Json>& errors);

// A 200 answer carrying one file inline, with the sandbox policy for types
// a browser would run.
http::server::Response file_response(std::string_view name, const std::optional<std::string>& mime,
                                     std::string bytes);

rt::Task<Reply> upload(Call& call);
rt::Task<Reply> from_paths(Call& call);
rt::Task<Reply> get(Call& call);
rt::Task<Reply> remove(Call& call);

}  // namespace routes::attachments
}  // namespace veltrani::api
