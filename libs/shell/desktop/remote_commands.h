// The remote-server settings of the main window: the status of the mode and
// of the saved connection, saving the address, device name and token, the
// connection test, and switching to the server and back (a restart). Each
// answers JSON, or a sentence for the user.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/rt/task.h"
#include "platform/webview/state.h"
#include "shell/desktop/remote.h"

namespace veltrani::shell::remote {

using Answer = std::expected<core::Json, std::string>;

inline constexpr std::string_view kMainOnly = "only the main window may manage the remote server";
inline constexpr std::string_view kStillStarting = "Veltrani is still starting.";
inline constexpr std::string_view kNotSaved = "The server settings couldn't be saved.";

// {"mode", "config", "tokenSaved", "storage", "server"}.
core::Json status_json(const std::optional<RemoteConfig>& config, bool token_saved, bool keychain,
                       const std::optional<RemoteSession>& session);
Answer status_now(const webview::StateRegistry& state);

struct TestOutcome {
  std::string outcome;  // "ok", "not_veltrani", "mismatch", "unreachable", "unauthorized"
  std::optional<std::string> server_version;
  std::optional<std::string> error;

  // {"outcome", "serverVersion", "clientVersion", "error"}.
  core::Json to_json() const;
};

// "ok", "not_veltrani" or "mismatch" for a hello answer (null for a body
// that is not JSON); never an error text.
TestOutcome judge_hello(const core::Json& hello);

// The hello without credentials, then (with a token) /api/security with it.
rt::Task<TestOutcome> test_connection(const CoreClient* client, std::optional<std::string> token);

struct SaveArgs {
  std::string url;
  std::string device_name;
  std::optional<std::string> token;
};

// The five command bodies. `label` is the calling window's.
Answer remote_status(std::string_view label, const webview::StateRegistry& state);
Answer remote_save(std::string_view label, const webview::StateRegistry& state, const SaveArgs& args);
// `timeout` is for tests; the command keeps the default.
rt::Task<Answer> remote_test(std::string label, const webview::StateRegistry* state,
                             std::chrono::milliseconds timeout = kRequestTimeout);
Answer remote_connect(std::string_view label, const webview::StateRegistry& state);
Answer remote_disconnect(std::string_view label, const webview::StateRegistry& state, bool forget);

}  // namespace veltrani::shell::remote
