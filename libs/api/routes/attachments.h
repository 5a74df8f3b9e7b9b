// The attachment routes: files and folders attached to a study session by
// upload or by local path, served back, and taken off again before they
// are sent.
//
//   POST   /api/chats/{id}/attachments             multipart "file" and "folderFile" parts
//   POST   /api/chats/{id}/attachments/from-paths  {"paths": [absolute path, ...]}, local client only
//   GET    /api/chats/{id}/attachments/{aid}?path= a file, a folder member, or {"tree": [...]}
//   DELETE /api/chats/{id}/attachments/{aid}       204 unless the attachment was sent
//
// An attach action or a removal holds the session's attach lock
// (lock_session) from start to end; a task awaits it, never a thread. Its
// store steps run on the blocking pool: attach by path as one job
// (run_batch), an upload as one job per step (open_batch, each part's
// begin and bytes, close_batch) between which the body is awaited, so that
// a stalled client holds the lock but no thread. Both attach routes end in
// respond (the answer and the "record-changed" event). Nothing of a failed
// action stays: its batch folder is removed, and copies it stored are
// removed again when the session record cannot take them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "platform/rt/mutex.h"
#include "store/attachstore/batch.h"
#include "store/session/attachments.h"

namespace veltrani::api {

class AppState;

namespace routes::attachments {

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

// The session's attach lock (one per session and data folder).
rt::Task<rt::AsyncMutex::Guard> lock_session(std::shared_ptr<AppState> state, std::string session);

// An action's batch with the records the session held when it began.
struct Opened {
  store::attachstore::Batch batch;
  std::vector<store::Attachment> existing;
};

// The steps of one attach action, each blocking its thread; the caller
// holds the session's attach lock across all of them. open_batch loads the
// record, sweeps orphan copies and begins a batch; close_batch ends and
// commits it and adds its records to the session.
std::expected<Opened, ApiError> open_batch(AppState& state, const std::string& session,
                                           store::attachstore::AttachCaps caps);
std::expected<Outcome, ApiError> close_batch(AppState& state, const std::string& session, Opened opened);

// open_batch, the fill, close_batch.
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
