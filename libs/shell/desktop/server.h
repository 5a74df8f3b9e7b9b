// The in-process core behind the main window: its boot (data folder, lock,
// configuration, core start, the main window on the core's address with
// the script that hands the page the core's address and launch token), its
// shutdown at exit, the shared state through which the rest of the program
// finds it, the main window's navigation rule and the task that opens
// sign-in pages in the browser.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/subagents/verify.h"
#include "api/api.h"
#include "platform/rt/channel.h"
#include "platform/rt/runtime.h"
#include "platform/webview/app.h"

namespace veltrani::shell::server {

// Present from a successful boot until shutdown takes the handle out.
struct ServerState {
  std::mutex mutex;
  std::optional<api::ServerHandle> handle;
};

struct CoreEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// None before boot, after shutdown, or without a core.
std::optional<CoreEndpoint> core_endpoint(const webview::StateRegistry& state);

// "<prefix>/share/veltrani" for a program installed in "<prefix>/bin".
std::optional<std::filesystem::path> resource_dir();

// VELTRANI_UI_DIST when it holds "index.html", else the resource folder's
// "ui-dist" when that does, else none (warned).
std::optional<std::filesystem::path> resolve_static_dir(const std::optional<std::filesystem::path>& resources);

// Sets window.__VELTRANI__ = {"baseUrl", "token"} in pages of the core's own
// origin only.
std::string boot_init_script(std::string_view base_url, std::string_view token);

// The core's own origin, and blob: and about: pages.
bool navigation_allowed(std::string_view url, std::string_view origin);

// Opens each lower-case http(s) address with the default browser; logs and
// skips anything else. Ends when the channel is closed.
rt::Task<void> open_browser_notices(rt::UnboundedChannel<std::string> notices, std::shared_ptr<webview::Opener> opener);

// Starts the core and opens the main window; the data folder in use by
// another program shows the dialog (the program then exits 1) and succeeds
// without a core. Runs on the main thread, blocking it while the core
// starts.
std::expected<void, std::string> boot(webview::App& app, const rt::Runtime& runtime,
                                      std::shared_ptr<agents::subagents::VerifyRunner> verify_runner);

// Cancels the core and waits for it 5 s at most; a second call, or one
// without a core, does nothing.
void shutdown(webview::StateRegistry& state, const rt::Runtime& runtime);

}  // namespace veltrani::shell::server

namespace veltrani::shell::serve {

// Logs the refusal and shows the data-folder-in-use dialog; the program
// exits with 1 once it is closed. Returns at once.
void show_data_dir_in_use(webview::App& app, const std::filesystem::path& data_dir);

}  // namespace veltrani::shell::serve
