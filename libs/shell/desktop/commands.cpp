/*
 * Carries out the window commands that finish within the call. Each one compares the calling
 * window's label first and touches the window, the disk or the inbox only once it matches; a
 * failure comes back as text for the reply, and success carries no value. The logs folder is
 * derived step by step, logs_dir from data_dir and data_dir from the serve settings, so a missing
 * data folder ends the chain as none.
 */
#include "shell/desktop/commands.h"

#include <cmath>

#include "core/data_dir.h"
#include "core/fsio.h"
#include "shell/serve/command_line.h"

namespace veltrani::shell::commands {

namespace {

// NaN compares false with both bounds: it takes the lower one.
double clamp(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

Result set_zoom(webview::Window& window, double factor) {
  if (window.label() != "main") return std::unexpected("only the main window may zoom");
  if (auto ok = window.set_zoom(clamp(factor, kMinZoom, kMaxZoom)); !ok) return std::unexpected(ok.error().text);
  return {};
}

Result widen_window(webview::Window& window, double width) {
  if (window.label() != "main") return std::unexpected("only the main window may ask to widen");
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error().text);
  auto inner = window.inner_size();
  if (!inner) return std::unexpected(inner.error().text);
  // Clamped before the comparison, so a window 600 wide that asks for 500 still grows to 640, and
  // one 5000 wide is left alone whatever is asked.
  double wanted = clamp(width, kMinWidth, kMaxWidth);
  // The window reports physical pixels, while the asked width and set_size are logical: at scale 2
  // an inner width of 2400 is 1200, so asking 1300 widens and asking 1200 doesn't.
  double current = inner->width / *scale;
  if (!(wanted > current)) return {};
  if (auto ok = window.set_size({wanted, inner->height / *scale}); !ok) return std::unexpected(ok.error().text);
  return {};
}

Result open_logs_folder(webview::Window& window, webview::Opener& opener) {
  if (window.label() != "main") return std::unexpected("only the main window may open the logs folder");
  auto folder = logs_dir();
  if (!folder) return std::unexpected("This computer has no user data folder.");
  if (!core::fsio::create_private_dir(*folder)) return std::unexpected("Couldn't create the logs folder.");
  if (!opener.open(folder->string())) return std::unexpected("Couldn't open the logs folder.");
  return {};
}

Result verify_report(webview::Window& window, ReportInbox& inbox, VerifyPayload payload) {
  std::string label = window.label();
  if (label.size() < 7 || !label.starts_with("verify-")) {
    return std::unexpected("verify_report is reserved for verification pages");
  }
  // Handed over before the window goes; whether anybody waited isn't looked at, so a late report
  // still closes its window and answers success.
  inbox.deliver(label, std::move(payload));
  (void)window.destroy();
  return {};
}

std::optional<std::filesystem::path> data_dir() {
  auto root = serve::data_root(serve::ServeCommand{});
  if (!root) return std::nullopt;
  return *root;
}

std::optional<std::filesystem::path> logs_dir() {
  auto root = data_dir();
  if (!root) return std::nullopt;
  return core::DataDir(*root).logs_dir();
}

void focus_main(webview::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace veltrani::shell::commands
