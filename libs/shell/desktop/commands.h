// The window commands answered at once: zoom and widen the main window, show
// the logs folder, and take a verification page's report. Each checks the
// calling window's label itself, even though the permissions already let
// only the right windows through.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/webview/app.h"
#include "shell/desktop/verify.h"

namespace veltrani::shell::commands {

using Result = std::expected<void, std::string>;

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 3.0;
inline constexpr double kMinWidth = 640;
inline constexpr double kMaxWidth = 4096;

Result set_zoom(webview::Window& window, double factor);
// Never makes the window narrower; the height stays.
Result widen_window(webview::Window& window, double width);
Result open_logs_folder(webview::Window& window, webview::Opener& opener);
// Closes the calling window once the payload is handed on.
Result verify_report(webview::Window& window, ReportInbox& inbox, VerifyPayload payload);

// The user's data folder joined with "veltrani" ($XDG_DATA_HOME, else
// ~/.local/share); none without either.
std::optional<std::filesystem::path> data_dir();
// Its "logs" folder. Creates nothing.
std::optional<std::filesystem::path> logs_dir();

// Un-minimises the window "main" and gives it the focus; nothing without it.
void focus_main(webview::App& app);

}  // namespace veltrani::shell::commands
