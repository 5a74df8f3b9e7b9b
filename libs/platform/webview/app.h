// The window application: the GTK main loop on the process's main thread,
// web views in labelled windows, the command bridge between their pages and
// the program (checked against Permissions before any handler runs), custom
// URL schemes answered per requesting view, shared state by type, message
// and file dialogs, the single-instance hand-over and the restart after
// exit.
//
// Every method but post() and exit() belongs to the main thread; work from
// other threads is posted to it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/permissions.h"
#include "platform/webview/state.h"
#include "platform/webview/window.h"

namespace veltrani::webview {

struct Rgba {
  unsigned char r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  LogicalSize inner{800, 600};
  std::optional<LogicalSize> min;
  Rgba background;
  bool visible = true;
  bool focused = true;
  // Runs in the top frame of every page, before the page's own scripts.
  std::string init_script;
  // Every navigation of the view (all frames); false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
  // A request to open a new window; nothing is ever opened.
  std::function<void(const std::string& url)> on_new_window;
  // Rendered and laid out but never on screen; such windows do not keep
  // the program running.
  bool offscreen = false;
  // For pages nobody vouches for: a web context of their own that keeps
  // nothing on disk, and no loads of file: addresses or of loopback,
  // private and link-local hosts.
  bool isolated = false;
  // Files dragged over the window from the desktop. Without it the view
  // keeps its own handling of drops.
  std::function<void(Window& window, const DragEvent& event)> on_drag;
};

// The page's answer channel of one call; answerable from any thread, once.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

struct Call {
  std::string command;
  std::string args_json;  // the page's argument object as JSON text
  std::shared_ptr<Window> window;
  std::shared_ptr<Reply> reply;
};

// False: the handler does not know the command (the bridge answers it as
// unknown).
using CommandHandler = std::function<bool(Call)>;

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};
// The requesting view's window label, and the address asked for.
using SchemeHandler = std::function<SchemeResponse(const std::string& label, const std::string& uri)>;

enum class MessageKind { Info, Warning, Error };

// The bridge's own refusals, which a page sees as the rejection value.
std::string unknown_command_text(std::string_view command);
std::string not_allowed_text(std::string_view command, std::string_view label);

class App {
 public:
  // Fails without a display.
  static std::expected<std::unique_ptr<App>, Error> create(std::string app_id);
  virtual ~App() = default;

  virtual StateRegistry& state() = 0;
  virtual Permissions& permissions() = 0;
  virtual std::shared_ptr<Opener> opener() = 0;
  virtual void set_opener(std::shared_ptr<Opener> opener) = 0;

  // Before the first window.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // The same, for pages that call other origins under CORS (and load their
  // module scripts in CORS mode). Not marked secure: such a page may still
  // reach plain http addresses.
  virtual void register_cors_scheme(const std::string& scheme, SchemeHandler handler) {
    register_scheme(scheme, std::move(handler));
  }
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Before the first isolated window: lets isolated pages load from
  // `origin` ("http://127.0.0.1:4000") although its host is blocked there.
  // Tests only; a host without isolated windows has nothing to exempt.
  virtual void exempt_from_isolation(const std::string& /*origin*/) {}

  virtual std::expected<std::shared_ptr<Window>, Error> create_window(WindowOptions options) = 0;
  // Null when no such window exists.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // The window's drag entry point, where its drag-and-drop signals arrive:
  // hands `event` to the window's on_drag. False without such a window or
  // handler.
  virtual bool drag(const std::string& label, const DragEvent& event) = 0;

  // Runs `setup` once the loop is ready, then the loop until exit() or until
  // the last window is gone; answers the exit code. A failing setup ends the
  // loop at once with its error.
  virtual std::expected<int, Error> run(std::function<std::expected<void, Error>()> setup) = 0;
  // Any thread.
  virtual void post(std::function<void()> work) = 0;
  virtual void exit(int code) = 0;
  // After run() has returned, start the program afresh (same arguments).
  virtual void request_restart() = 0;
  virtual bool restart_requested() const = 0;

  // Returns at once; `closed` runs on the main thread when the user closes
  // the dialog by any means.
  virtual void show_message(const std::string& title, const std::string& text, MessageKind kind,
                            std::function<void()> closed) = 0;
  // Calls `on_message` on the main thread for every connection on `fd`.
  virtual void watch_fd(int fd, std::function<void()> on_ready) = 0;
};

// Replaces the process with a fresh start of its own program. Returns only
// on failure.
Error restart_process(const std::vector<std::string>& args);

// The desktop's default application: xdg-open when it is on PATH (as an
// argument list, never through a shell), else GIO's launcher.
std::shared_ptr<Opener> default_opener();

}  // namespace veltrani::webview
