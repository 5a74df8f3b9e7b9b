// A session's attachment opened with the desktop's default application, and
// files dragged onto the main window handed to the page.
//
// The copy is fetched from the core in use and written to a private folder
// of this user ($XDG_RUNTIME_DIR/veltrani-open, else the data folder's
// "veltrani-open"): every folder of the chain is opened without following
// links, and the copy is written to a fresh file, owner-only and never
// executable, then renamed into place. Program and script files, and files
// without an extension, are never opened.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/rt/task.h"
#include "platform/webview/app.h"

namespace veltrani::shell::attachments {

// The core the commands talk to: its base URL (no trailing "/") and bearer.
struct CoreAccess {
  std::string base_url;
  std::string token;
};

// The core in use (the remote server in remote mode, else the in-process
// core while it runs); none before boot, after shutdown and for a blocked
// remote session.
std::optional<CoreAccess> active_core_base(const webview::StateRegistry& state);

// The private folder the copies go to; none without $XDG_RUNTIME_DIR and
// without a data folder.
std::optional<std::filesystem::path> open_root();

// The cleaned local file name (never empty).
std::string sanitize_file_name(std::string_view name);
// True when a (cleaned) name must not be opened.
bool is_blocked_name(std::string_view name);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_id(std::string_view id);

// {"kind": "drop", "paths": [...], "dirs": [...]}: a path counts as a folder
// when it names one now, links followed.
core::Json drop_payload(const std::vector<std::string>& paths);

// What "open_attachment" was asked, and what it works with.
struct OpenJob {
  std::string label;  // the calling window's
  std::string chat_id;
  std::string attachment_id;
  std::optional<std::string> path;  // a member of a folder attachment
  std::string name;
  std::optional<CoreAccess> core;
  std::optional<std::filesystem::path> root;  // open_root()
  std::shared_ptr<webview::Opener> opener;
};

// What the command needs of the running program, registered as shared state
// by the start-up.
struct Service {
  std::shared_ptr<webview::Opener> opener;
};

// The call's arguments "chatId", "attachmentId", "name" (texts) and "path"
// (a text, null or absent), with the rest of the job from `state`; the
// bridge's argument error otherwise.
std::expected<OpenJob, std::string> read_call(const webview::Call& call, const core::Json& args,
                                              const webview::StateRegistry& state);

// Answers the call once the command has run (on the runtime registered as
// shared state).
rt::Task<void> answer(std::shared_ptr<webview::Reply> reply, std::shared_ptr<const OpenJob> job);

// The command's body: null on success, else the page's error text. Runs on a
// runtime; the file is written on its blocking pool.
rt::Task<std::expected<void, std::string>> open_attachment(std::shared_ptr<const OpenJob> job);

// Writes `bytes` as <root>/<chat>/<attachment>/<name>, creating each folder
// 0700 without following links; the file is written to a fresh owner-only
// file and renamed over whatever had the name. The names must be single
// path components. Answers the copy's path.
std::expected<std::filesystem::path, std::string> write_copy(const std::filesystem::path& root,
                                                             const std::vector<std::string>& folders,
                                                             const std::string& name, std::string_view bytes);

}  // namespace veltrani::shell::attachments

namespace veltrani::shell::server {

// Sends a drag phase to the page as "veltrani://drag" when `window` is the
// main window; a failure to send is ignored.
void forward_drag(webview::Window& window, const webview::DragEvent& event);

}  // namespace veltrani::shell::server
