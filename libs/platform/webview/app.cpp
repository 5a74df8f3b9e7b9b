/*
 * Implements the platform's window and web view layer on GTK and WebKitGTK: a host application
 * object, the windows it owns, and the launcher for outside addresses. A page call arrives as a
 * script message, is checked against the window's nonce and the permissions for its label and
 * origin, and is then answered here or passed to the registered command handler. Replies may be
 * given from any thread, because they are posted back to the main loop, where the GTK and WebKit
 * work is done. Window objects outlive their widgets: closing clears the widget pointers and parks
 * the object, so signal callbacks holding its raw address stay valid. Schemes, exemptions and
 * handlers are meant to be registered before the windows that rely on them are created.
 */
#include "platform/webview/app.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/webview/shim.h"

extern char** environ;

namespace veltrani::webview {

// The bridge gives this same text for a wrong nonce, for a command the permissions do not know and
// for one the handler declines, so a page cannot tell these cases apart.
std::string unknown_command_text(std::string_view command) {
  return "unknown command \"" + std::string(command) + "\"";
}

// Used when the command is known but this window and origin lack the permission, hence the label
// in the text.
std::string not_allowed_text(std::string_view command, std::string_view label) {
  return "command \"" + std::string(command) + "\" is not allowed in window \"" + std::string(label) + "\"";
}

namespace {

// Turns 16 random bytes into 32 lower-case hex digits, high half first: the byte 0xA7 adds "a7".
std::string new_nonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so each pass continues at the first byte
  // still unfilled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Runs `work` on the main loop, from any thread.
void post_to_main(std::function<void()> work) {
  // GLib callbacks carry a single pointer, so the function moves to the heap and the destroy
  // callback deletes it after its one run. If the calling thread already owns the main context, as
  // inside a GTK callback, the work runs before this function returns; callers must not count on
  // it being deferred.
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is enough; G_SOURCE_CONTINUE would repeat the work on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Carries one answer back to the page. Any thread may hold or answer it, while the WebKit objects
// inside are used on the main loop.
class BridgeReply final : public Reply {
 public:
  // Takes its own references, because the answer may come long after the signal that brought the
  // message has returned.
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last owner may be a worker thread, so the references are given up on the main loop. The
  // lambda copies the two pointers rather than this, which is gone by the time queued work runs.
  ~BridgeReply() override {
    auto* reply = reply_;
    auto* context = context_;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // The first character marks the outcome and the rest is the content: resolve("null") sends
  // "1null", reject("no") sends "0no".
  void resolve(std::string json) override { answer("1" + json); }
  void reject(std::string text) override { answer("0" + text); }

 private:
  void answer(std::string text) {
    // The atomic exchange lets the first answer win even when two threads race; later ones are
    // dropped silently.
    if (answered_.exchange(true)) return;
    // The posted work gets its own pair of references, since this object may be destroyed before
    // the main loop reaches it.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

class GtkApp;

// The content-blocker rules of isolated views: file: addresses and hosts
// that name this machine, the private networks and link-local addresses
// (IPv4 as the URL parser writes it, every IPv6 literal). A rule language
// without alternation: one rule per range.
std::string isolation_rules(const std::vector<std::string>& exempt) {
  // Yields 35 blocking rules: this one, plus 17 host patterns for each of the two scheme patterns
  // below.
  std::vector<std::string> filters{"^file:"};
  for (std::string_view scheme : {"^https?://([^/@]*@)?", "^wss?://([^/@]*@)?"}) {
    for (std::string_view host :
         {"127\\.", "0\\.", "10\\.", "192\\.168\\.", "169\\.254\\.", "172\\.1[6-9]\\.", "172\\.2[0-9]\\.",
          "172\\.3[01]\\.", "100\\.6[4-9]\\.", "100\\.[7-9][0-9]\\.", "100\\.1[01][0-9]\\.", "100\\.12[0-7]\\.",
          "\\[", "localhost\\.?[:/]", "localhost\\.?$", "[^/@:]*\\.localhost\\.?[:/]", "[^/@:]*\\.localhost\\.?$"}) {
      filters.push_back(std::string(scheme) + std::string(host));
    }
  }
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& f : filters) {
    rules.push_back({{"trigger", {{"url-filter", f}}}, {"action", {{"type", "block"}}}});
  }
  // Exemptions must follow the blocking rules, because "ignore-previous-rules" cancels just the
  // rules listed before it.
  for (const auto& origin : exempt) {
    std::string escaped = "^";
    for (char c : origin) {
      // The origin is literal text, so characters with a meaning in the rule language get a
      // backslash; an unescaped dot would match any character.
      if (std::string_view(".[]()*+?^$\\|{}").find(c) != std::string_view::npos) escaped += '\\';
      escaped += c;
    }
    rules.push_back({{"trigger", {{"url-filter", escaped + "/"}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

// One window with its web view. Host code may keep a shared pointer after the window closes;
// window_ and view_ are then null, and methods that need them return the gone() error, or in the
// case of emit do nothing.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp* app, WindowOptions options) : app_(app), options_(std::move(options)), nonce_(new_nonce()) {}

  std::string label() const override { return options_.label; }
  std::expected<void, Error> set_zoom(double factor) override {
    if (!view_) return std::unexpected(gone());
    webkit_web_view_set_zoom_level(view_, factor);
    return {};
  }
  std::expected<double, Error> scale_factor() const override {
    if (!window_) return std::unexpected(gone());
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  // GTK measures in logical pixels, so both sides are multiplied by the scale: 800 by 600 at scale
  // 2 gives 1600 by 1200.
  std::expected<PhysicalSize, Error> inner_size() const override {
    if (!window_) return std::unexpected(gone());
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  }
  std::expected<void, Error> set_size(LogicalSize size) override {
    if (!window_) return std::unexpected(gone());
    // Written as a negated "in range" test so that NaN, for which each comparison is false, is
    // refused too. It has to come before the casts, since converting an out-of-range double to int
    // is undefined. Fractions are cut off: 800.9 becomes 800.
    if (!(size.width >= 1 && size.height >= 1 && size.width <= 32767 && size.height <= 32767)) {
      return std::unexpected(Error{"window size out of range"});
    }
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
    return {};
  }
  std::expected<void, Error> unminimize() override {
    if (!window_) return std::unexpected(gone());
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, Error> set_focus() override {
    if (!window_) return std::unexpected(gone());
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  // Success means the request was accepted. The rest of the teardown follows in
  // GtkApp::on_destroy, which the widget's "destroy" signal calls.
  std::expected<void, Error> destroy() override {
    if (!window_) return std::unexpected(gone());
    // The posted work shares ownership, so the object exists when it runs, and it tests window_
    // again because the window may have closed in between.
    auto self = shared_from_this();
    post_to_main([self] {
      if (self->window_) gtk_widget_destroy(self->window_);
    });
    return {};
  }
  // Sends and forgets: with no callback passed, script errors are not reported, and an event for a
  // closed window is dropped.
  void emit(std::string_view event, std::string_view payload_json) override {
    if (!view_) return;
    std::string script = emit_script(event, payload_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static Error gone() { return Error{"the window is closed"}; }

  // Not owned. The application owns its windows and clears these objects' widgets in its
  // destructor.
  GtkApp* app_;
  // Kept for the window's whole life, because the callbacks in it are called from later signals.
  WindowOptions options_;
  // Given to the page through the bridge script and compared in GtkApp::bridge with what each
  // message carries.
  std::string nonce_;
  // GTK owns both widgets, with the view as a child of the window. They are set in create_window
  // and cleared together, so either one tells whether the window is still open.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // A drag of files from the desktop over the view: whether it offers file
  // addresses (then it is ours, not the view's), whether its paths were
  // asked for and have come (the enter phase), whether it is being dropped,
  // and the leave that GTK sends just before a drop, held back until it is
  // clear that no drop follows.
  bool drag_ours_ = false;
  bool drag_asked_ = false;
  bool drag_entered_ = false;
  bool drag_dropping_ = false;
  // Source id of the pending idle callback, or 0 when none waits. It must return to 0 when the
  // source runs or is removed, or a later g_source_remove would name a source that is gone.
  guint drag_leave_ = 0;
};

// Opens addresses and files with xdg-open when it is on PATH, and otherwise through GLib's default
// application for the address.
class XdgOpener final : public Opener {
 public:
  // Blocks until xdg-open has ended, so it should be called off the main loop.
  std::expected<void, Error> open(std::string_view target) override {
    std::string arg(target);
    if (auto program = find_on_path("xdg-open")) {
      // The target is passed as a single argument with no shell between, so spaces and quotes in
      // it need no escaping.
      std::vector<char*> argv{program->data(), arg.data(), nullptr};
      // The opened application may outlive us: it must not hold our
      // listening sockets or locks.
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Closing starts at 3, so the child keeps standard input, output and error.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      pid_t pid = 0;
      int err = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      // posix_spawn returns the error number instead of setting errno, which is why err goes to
      // strerror.
      if (err != 0) {
        return std::unexpected(Error{std::string("cannot start xdg-open: ") + std::strerror(err)});
      }
      int status = 0;
      // A signal can interrupt the wait, which is then taken up again. Waiting also collects the
      // child, so no zombie process is left.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Death by a signal counts as a failure, as does any exit code but 0.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected(Error{"xdg-open could not open it"});
    }
    GError* error = nullptr;
    std::string uri;
    if (g_uri_peek_scheme(arg.c_str()) != nullptr) {
      uri = arg;
    } else {
      gchar* made = g_filename_to_uri(arg.c_str(), nullptr, &error);
      if (!made) return fail(error);
      uri = made;
      g_free(made);
    }
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(error);
    return {};
  }

 private:
  // Takes over the GError: the message is copied before the error is freed, and a null error gets
  // a general text.
  static std::expected<void, Error> fail(GError* error) {
    Error e{error ? error->message : "no application could open it"};
    if (error) g_error_free(error);
    return std::unexpected(e);
  }
  // Returns the first executable match in PATH order. Empty entries are skipped, so
  // "/usr/bin::/bin" tries two directories; an unset PATH finds nothing and leads to the GLib
  // route.
  static std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      // With no colon left, find gives npos and substr takes the whole remainder, so the last
      // entry is tried before the loop ends.
      std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
  }
};

// The application host: it owns the windows, both web contexts, the permissions and the compiled
// blocker, and runs the GTK main loop. Its static callbacks get a raw pointer to it or to a window
// as their data.
class GtkApp final : public App {
 public:
  explicit GtkApp(std::string app_id) : app_id_(std::move(app_id)), opener_(default_opener()) {
    context_ = webkit_web_context_new();
    // Pages nobody vouches for share one context that keeps nothing: one
    // warm pool of web processes, and no storage shared with ours.
    isolated_context_ = webkit_web_context_new_ephemeral();
  }
  ~GtkApp() override {
    for (auto& [label, win] : windows_) {
      if (win->window_) {
        // Disconnected first, because on_destroy would otherwise erase from windows_ while this
        // loop walks it, and ask for an exit.
        g_signal_handlers_disconnect_by_data(win->window_, win.get());
        gtk_widget_destroy(win->window_);
        win->window_ = nullptr;
        win->view_ = nullptr;
      }
    }
    windows_.clear();
    if (context_) g_object_unref(context_);
    if (isolated_context_) g_object_unref(isolated_context_);
  }

  StateRegistry& state() override { return state_; }
  Permissions& permissions() override { return permissions_; }
  std::shared_ptr<Opener> opener() override { return opener_; }
  void set_opener(std::shared_ptr<Opener> opener) override { opener_ = std::move(opener); }

  // Registers the scheme in both contexts, so isolated pages reach the handler too. Each context
  // gets its own heap slot with a copy of the handler and deletes it through the destroy callback.
  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    for (WebKitWebContext* context : {context_, isolated_context_}) {
      auto* slot = new std::pair<GtkApp*, SchemeHandler>(this, handler);
      webkit_web_context_register_uri_scheme(
          context, scheme.c_str(),
          [](WebKitURISchemeRequest* request, gpointer data) {
            auto* s = static_cast<std::pair<GtkApp*, SchemeHandler>*>(data);
            s->first->answer_scheme(request, s->second);
          },
          slot, [](gpointer data) { delete static_cast<std::pair<GtkApp*, SchemeHandler>*>(data); });
    }
  }

  void register_cors_scheme(const std::string& scheme, SchemeHandler handler) override {
    register_scheme(scheme, std::move(handler));
    // Cross-origin access is enabled in the ordinary context alone; in the isolated one the scheme
    // stays a plain one.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context_),
                                                                 scheme.c_str());
  }

  // Has to be called before the first isolated window is created: the rules are built from this
  // list once, and later additions would not reach them.
  void exempt_from_isolation(const std::string& origin) override { exempt_.push_back(origin); }

  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }

  // Builds the parts from the inside out: script manager, view, window. The window enters the map
  // before it is shown or loaded.
  std::expected<std::shared_ptr<Window>, Error> create_window(WindowOptions options) override {
    // The label is the key for lookups and permissions, so it must be unique; an empty one is
    // refused with the same error.
    if (options.label.empty() || windows_.contains(options.label)) {
      return std::unexpected(Error{"a window labelled \"" + options.label + "\" already exists"});
    }
    auto win = std::make_shared<GtkWin>(this, std::move(options));
    // The options have been moved into the window object, so from here on they are read through
    // this reference.
    const WindowOptions& o = win->options_;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge = bridge_script(win->nonce_);
    // The bridge is added ahead of the window's own script, so it is injected first. Both run at
    // document start, before the page's scripts, and in the top frame alone, which keeps the nonce
    // out of embedded frames.
    for (const std::string* source : std::array<const std::string*, 2>{&bridge, &o.init_script}) {
      if (source->empty()) continue;
      WebKitUserScript* script =
          webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltrani", nullptr);
    // The callback data is a raw pointer with no reference. It stays valid after closing because
    // on_destroy moves the owning pointer into retired_.
    g_signal_connect(content, "script-message-with-reply-received::veltrani", G_CALLBACK(&GtkApp::on_message),
                     win.get());

    WebKitSettings* settings = webkit_settings_new();
    // Every window.open reaches the new-window handler, which refuses it and
    // logs it; with the popup blocker on, some would vanish unlogged.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The context is given at construction because a view cannot change it later.
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", o.isolated ? isolated_context_ : context_,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    win->view_ = WEBKIT_WEB_VIEW(view);
    // Colour channels go from 0-255 to 0-1. Dividing by 255.0 keeps the fraction: 128 gives about
    // 0.502, where whole-number division would give 0.
    GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
    webkit_web_view_set_background_color(win->view_, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_policy), win.get());
    g_signal_connect(view, "create", G_CALLBACK(&GtkApp::on_create), win.get());
    if (o.on_drag) {
      // Connected before the view's own handlers, which would otherwise
      // load a dropped file in place of the page.
      g_signal_connect(view, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), win.get());
      g_signal_connect(view, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), win.get());
      g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), win.get());
      g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkApp::on_drag_data), win.get());
    }

    GtkWidget* window = o.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(o.inner.width), static_cast<int>(o.inner.height));
    // The minimum is set on the view; a GTK window cannot shrink below what its child requests.
    if (o.min) gtk_widget_set_size_request(view, static_cast<int>(o.min->width), static_cast<int>(o.min->height));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!o.focused) {
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), win.get());
    // Registered before loading starts, because answer_scheme searches this map to find which
    // window a request belongs to.
    windows_.emplace(o.label, win);
    // An off-screen window is "shown" only to be realised and drawn.
    if (o.visible || o.offscreen) gtk_widget_show_all(window);
    if (o.isolated) {
      // Nothing loads in an isolated view before its blocker is in place.
      with_isolation(win, content);
    } else {
      webkit_web_view_load_uri(win->view_, o.url.c_str());
    }
    // The view holds its own reference to the manager, and with_isolation took another if it has
    // to wait, so the creation reference can go.
    g_object_unref(content);
    return std::shared_ptr<Window>(win);
  }

  std::shared_ptr<Window> window(const std::string& label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // Feeds a drag event to a window by label without a real drag. Returns false when there is no
  // such window or it has no drag callback.
  bool drag(const std::string& label, const DragEvent& event) override {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->options_.on_drag) return false;
    auto win = it->second;  // the handler may close the window
    win->options_.on_drag(*win, event);
    return true;
  }

  std::expected<int, Error> run(std::function<std::expected<void, Error>()> setup) override {
    // Kept in a member because the idle callback runs after this statement, once the main loop is
    // turning.
    setup_ = std::move(setup);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkApp*>(data);
          if (auto ok = self->setup_(); !ok) {
            // The failure is stored before the loop is stopped, and run returns it in preference
            // to the exit code.
            self->failure_ = ok.error();
            gtk_main_quit();
          }
          return G_SOURCE_REMOVE;
        },
        this);
    // GLib delivers these signals as ordinary main loop events, so exit runs outside signal
    // context. The sources stay installed, and a second signal merely repeats the request.
    for (int sig : {SIGTERM, SIGINT}) {
      g_unix_signal_add(
          sig,
          [](gpointer data) -> gboolean {
            static_cast<GtkApp*>(data)->exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    gtk_main();
    if (failure_) return std::unexpected(*failure_);
    return exit_code_.load();
  }

  void post(std::function<void()> work) override { post_to_main(std::move(work)); }

  // The code is stored at once and the latest call decides it, but the loop is stopped once. quit_
  // is touched just in the posted work, on the main loop, and so needs no lock.
  void exit(int code) override {
    exit_code_ = code;
    post_to_main([this] {
      if (!quit_) {
        quit_ = true;
        gtk_main_quit();
      }
    });
  }

  void request_restart() override { restart_ = true; }
  bool restart_requested() const override { return restart_; }

  // Returns at once; closed runs after the user has answered and the dialog is gone.
  void show_message(const std::string& title, const std::string& text, MessageKind kind,
                    std::function<void()> closed) override {
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text goes through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* done = new std::function<void()>(std::move(closed));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
          auto* f = static_cast<std::function<void()>*>(data);
          // Moved out first, because destroying the dialog releases the handler data that holds
          // the function. The callback then runs with the dialog already gone.
          auto call = std::move(*f);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (call) call();
        }),
        done, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // The callback is called for as long as the descriptor is readable, so it must read what is
  // waiting or it will be called again straight away. The source id is not kept, so the descriptor
  // has to stay open while the main loop runs.
  void watch_fd(int fd, std::function<void()> on_ready) override {
    auto* f = new std::function<void()>(std::move(on_ready));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        f, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    win->app_->bridge(win, value, reply);
    // TRUE tells WebKit that the reply is taken care of, even though it may come later.
    return TRUE;
  }

  // Returns an empty string for a missing or non-string entry, so a message with two elements
  // simply has empty arguments.
  static std::string element(JSCValue* array, unsigned index) {
    JSCValue* v = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    if (v && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s ? s : "";
      g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
  }

  // Messages are arrays of nonce, command and arguments. The checks run in that order of trust:
  // shape, nonce, permission, and then the dispatch to a built-in command or the handler.
  void bridge(GtkWin* win, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto reply = std::make_shared<BridgeReply>(raw_reply, jsc_value_get_context(value));
    if (!jsc_value_is_array(value)) {
      reply->reject("malformed bridge message");
      return;
    }
    std::string nonce = element(value, 0);
    std::string command = element(value, 1);
    std::string args = element(value, 2);
    // Without the nonce the call did not come through the top frame's
    // bridge script: answer as if there were no such command.
    if (nonce != win->nonce_ || !win->view_) {
      reply->reject(unknown_command_text(command));
      return;
    }
    const char* uri = webkit_web_view_get_uri(win->view_);
    // The origin is taken from the view's current address, not from the message, so a page cannot
    // claim another one. Without a usable address it is "null".
    std::string origin = origin_of(uri ? uri : "").value_or("null");
    const std::string& label = win->options_.label;
    switch (permissions_.check(label, origin, command)) {
      case Verdict::Unknown:
        reply->reject(unknown_command_text(command));
        return;
      case Verdict::NotAllowed:
        reply->reject(not_allowed_text(command, label));
        return;
      case Verdict::Allowed:
        break;
    }
    // The two built-in commands are answered here, after the same permission check as the rest,
    // and so never reach handler_.
    if (command == "plugin:opener|open_url") {
      open_url(permissions_.scopes(label, origin, command), args, reply);
      return;
    }
    if (command == "plugin:dialog|open") {
      open_file_dialog(win, reply);
      return;
    }
    // A handler returning false disowns the command. One returning true may keep the reply and
    // answer later from any thread.
    if (!handler_ || !handler_(Call{command, args, win->shared_from_this(), reply})) {
      reply->reject(unknown_command_text(command));
    }
  }

  void open_url(const std::vector<std::string>& scopes, const std::string& args, std::shared_ptr<Reply> reply) {
    // The last argument turns off exceptions: bad JSON gives a discarded value, which the next
    // test refuses along with a missing or non-string "url".
    auto parsed = nlohmann::json::parse(args, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("url") || !parsed["url"].is_string()) {
      reply->reject("command \"plugin:opener|open_url\" needs \"url\" as a string");
      return;
    }
    std::string url = parsed["url"].get<std::string>();
    // One matching scope is enough; with no scopes nothing may be opened.
    bool in_scope = false;
    for (const auto& s : scopes) in_scope = in_scope || Permissions::url_matches(s, url);
    if (!in_scope) {
      reply->reject("opening \"" + url + "\" is not allowed");
      return;
    }
    // The launcher may take a while: not on the main loop.
    std::thread([opener = opener_, url, reply] {
      auto opened = opener->open(url);
      if (opened) reply->resolve("null");
      else reply->reject(opened.error().text);
    }).detach();
  }

  // Shows the chooser without blocking. The reply is the chosen path as a JSON string, or null
  // when the user cancels.
  void open_file_dialog(GtkWin* win, std::shared_ptr<Reply> reply) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Open", win->window_ ? GTK_WINDOW(win->window_) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // The shared pointer moves to the heap to pass through the signal's data pointer; the response
    // handler deletes it and drops the chooser.
    auto* held = new std::shared_ptr<Reply>(std::move(reply));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* r = static_cast<std::shared_ptr<Reply>*>(data);
                       std::string answer = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         // File names need not be valid UTF-8, and dump would throw on such bytes;
                         // this mode puts a replacement character in their place.
                         if (name) answer = nlohmann::json(std::string(name)).dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
                         g_free(name);
                       }
                       (*r)->resolve(answer);
                       delete r;
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Decides about navigations and new windows. TRUE means the decision was made here, FALSE leaves
  // it to WebKit, as for responses and permitted navigations.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The callback is told of the address, but its result plays no part: the new window is
      // refused regardless.
      if (win->options_.on_new_window) win->options_.on_new_window(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A window without a navigation callback may go anywhere.
    if (win->options_.on_navigation && !win->options_.on_navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A script's window.open comes here without a policy decision first.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (win->options_.on_new_window) win->options_.on_new_window(uri ? uri : "");
    // Returning no widget is what refuses the window; the address has been reported by then.
    return nullptr;
  }

  static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

  // Atoms are interned, so comparing the pointers is enough to compare the names.
  static bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    }
    return false;
  }

  // Leaves drag_leave_ alone, because a pending source must be removed and not just forgotten.
  static void drag_reset(GtkWin* win) {
    win->drag_ours_ = win->drag_asked_ = win->drag_entered_ = win->drag_dropping_ = false;
  }

  static void drag_deliver(GtkWin* win, DragEvent event) {
    if (!win->options_.on_drag) return;
    // The callback may close the window; this reference keeps the object alive until it returns.
    auto keep = win->shared_from_this();
    win->options_.on_drag(*win, event);
  }

  // The first motion claims the drag and asks for its data, motions until the data comes report
  // nothing, and those after Enter report Over. FALSE leaves drags without files to the view.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (!win->drag_ours_) {
      if (!offers_files(context)) return FALSE;
      win->drag_ours_ = true;
    }
    // Each motion needs its answer, which tells the source that a copy would be accepted here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (win->drag_entered_) {
      drag_deliver(win, DragEvent{DragEvent::Kind::Over, {}});
    } else if (!win->drag_asked_) {
      // The paths of the enter phase come with the data.
      win->drag_asked_ = true;
      gtk_drag_get_data(widget, context, uri_list(), time);
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (!win->drag_ours_) return;
    // Keeps the view's own handler from seeing the end of a drag that was claimed here.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (win->drag_leave_) g_source_remove(win->drag_leave_);
    // GTK leaves before it drops: a drop cancels this.
    win->drag_leave_ = g_idle_add(
        [](gpointer d) -> gboolean {
          auto* w = static_cast<GtkWin*>(d);
          w->drag_leave_ = 0;
          // Read before the reset clears it. Leave is reported just when Enter was, so a drag that
          // passes before its paths arrive reports neither.
          bool entered = w->drag_entered_;
          drag_reset(w);
          if (entered) drag_deliver(w, DragEvent{DragEvent::Kind::Leave, {}});
          return G_SOURCE_REMOVE;
        },
        win);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (!win->drag_ours_ && !offers_files(context)) return FALSE;
    if (win->drag_leave_) {
      g_source_remove(win->drag_leave_);
      win->drag_leave_ = 0;
    }
    // Set here as well, because a drop may come with no claiming motion before it, and
    // on_drag_data ignores drags that are not ours.
    win->drag_ours_ = true;
    win->drag_dropping_ = true;
    // The data is asked for again; on_drag_data sees drag_dropping_ and finishes the drop.
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (!win->drag_ours_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        // Only local files have a path; other addresses are not forwarded.
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    if (win->drag_dropping_) {
      // Reports success to the source, with FALSE so that it does not delete the original files.
      gtk_drag_finish(context, TRUE, FALSE, time);
      // Reset before delivery, so the callback and whatever it sets off find the state ready for a
      // new drag.
      drag_reset(win);
      drag_deliver(win, DragEvent{DragEvent::Kind::Drop, std::move(paths)});
    } else if (!win->drag_entered_) {
      win->drag_entered_ = true;
      drag_deliver(win, DragEvent{DragEvent::Kind::Enter, std::move(paths)});
    }
  }

  // Runs when the widget goes, whether through the user or destroy(). The pointers are cleared
  // first, so methods called from now on see a closed window.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    GtkApp* self = win->app_;
    win->window_ = nullptr;
    win->view_ = nullptr;
    if (win->drag_leave_) {
      // The idle callback holds the raw window pointer and would report a leave for a closed
      // window.
      g_source_remove(win->drag_leave_);
      win->drag_leave_ = 0;
    }
    // The view's and the bridge's signals still name this object: it stays
    // until the host goes.
    auto it = self->windows_.find(win->options_.label);
    if (it != self->windows_.end()) {
      self->retired_.push_back(it->second);
      self->windows_.erase(it);
    }
    // Off-screen windows do not keep the program running: with one visible and one off-screen
    // window, closing the visible one exits. The code set so far is reused, 0 unless exit was
    // called.
    bool on_screen = false;
    for (const auto& [label, w] : self->windows_) on_screen = on_screen || !w->options_.offscreen;
    if (!on_screen) self->exit(self->exit_code_.load());
  }

  // Loads the isolated view's page once the blocker rules are compiled
  // (once per program); when they cannot be, nothing loads.
  void with_isolation(const std::shared_ptr<GtkWin>& win, WebKitUserContentManager* content) {
    if (filter_) {
      webkit_user_content_manager_add_filter(content, filter_);
      webkit_web_view_load_uri(win->view_, win->options_.url.c_str());
      return;
    }
    if (filter_failed_) return;
    // create_window drops its reference on return, so the waiting list holds one until compilation
    // ends.
    g_object_ref(content);
    waiting_filter_.emplace_back(win, content);
    // An existing store means compilation is under way. Of three isolated windows opened early,
    // the first starts it and the other two just join the list.
    if (filter_store_) return;
    gchar* path = g_build_filename(g_get_user_cache_dir(), app_id_.c_str(), "content-filters", nullptr);
    filter_store_ = webkit_user_content_filter_store_new(path);
    g_free(path);
    std::string rules = isolation_rules(exempt_);
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        filter_store_, "isolation", bytes, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<GtkApp*>(data);
          GError* error = nullptr;
          self->filter_ =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
          if (!self->filter_) {
            self->filter_failed_ = true;
            g_printerr("veltrani: the blocker of isolated pages could not be compiled: %s\n",
                       error ? error->message : "unknown error");
            if (error) g_error_free(error);
          }
          auto waiting = std::move(self->waiting_filter_);
          for (auto& [w, manager] : waiting) {
            // The window may have closed while waiting, in which case view_ is null and nothing is
            // loaded; the manager reference is given back either way.
            if (self->filter_ && w->view_) {
              webkit_user_content_manager_add_filter(manager, self->filter_);
              webkit_web_view_load_uri(w->view_, w->options_.url.c_str());
            }
            g_object_unref(manager);
          }
        },
        this);
    g_bytes_unref(bytes);
  }

  // Runs the handler on the main loop and answers before returning, so a slow handler holds up the
  // interface. The label is empty when no open window owns the requesting view.
  void answer_scheme(WebKitURISchemeRequest* request, const SchemeHandler& handler) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::string label;
    for (const auto& [l, w] : windows_) {
      if (w->view_ == view) label = l;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse r = handler(label, uri ? uri : "");
    // Copies the body, so the stream remains valid after the handler's response goes out of scope.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  std::string app_id_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* isolated_context_ = nullptr;
  std::vector<std::string> exempt_;
  // Also serves as the mark that compilation has been started.
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  WebKitUserContentFilter* filter_ = nullptr;
  bool filter_failed_ = false;
  // Isolated windows waiting for the blocker, each with a counted reference to its script manager.
  std::vector<std::pair<std::shared_ptr<GtkWin>, WebKitUserContentManager*>> waiting_filter_;
  StateRegistry state_;
  Permissions permissions_;
  std::shared_ptr<Opener> opener_;
  CommandHandler handler_;
  std::map<std::string, std::shared_ptr<GtkWin>> windows_;
  // Closed windows, kept because signal handlers may still hold their raw addresses; the list
  // grows with each closed window.
  std::vector<std::shared_ptr<GtkWin>> retired_;
  std::function<std::expected<void, Error>()> setup_;
  std::optional<Error> failure_;
  // Atomic because exit may be called from a worker thread.
  std::atomic<int> exit_code_{0};
  bool quit_ = false;
  bool restart_ = false;
};

}  // namespace

// GTK has to be initialised before the constructor makes its web contexts. The checking form
// reports a missing display as an error, where gtk_init would end the process.
std::expected<std::unique_ptr<App>, Error> App::create(std::string app_id) {
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{"cannot open the display"});
  return std::unique_ptr<App>(new GtkApp(std::move(app_id)));
}

// Replaces the running program and keeps its process id. It returns only when that failed, and
// args must not include the program name.
Error restart_process(const std::vector<std::string>& args) {
  // execv wants pointers to writable text, so the arguments are copied; the copies must live until
  // the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // Names the running executable itself, whatever the working directory or PATH.
  static std::string self = "/proc/self/exe";
  std::string name = "veltrani";
  argv.push_back(name.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The fresh program takes its own locks and sockets; none of ours (the
  // core's listener, the data-folder lock, the instance guard) may outlive
  // this image.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(self.c_str(), argv.data());
  return Error{std::string("cannot restart: ") + std::strerror(errno)};
}

std::shared_ptr<Opener> default_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace veltrani::webview
