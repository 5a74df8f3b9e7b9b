/*
 * Runs the core inside the desktop process and points the main window at it. boot works from the
 * data folder through the saved session and the folder lock to the core's start and then the
 * window, and ends by putting the core's handle into a ServerState in the app's registry. From
 * there core_endpoint copies out port and token and shutdown takes the handle away, both under the
 * state's mutex, so a reader finds either a whole handle or none. When a saved session exists or
 * the folder is locked elsewhere, boot returns early and registers no ServerState itself.
 */
#include "shell/desktop/server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/race.h"
#include "shell/desktop/attachments.h"
#include "shell/desktop/commands.h"
#include "shell/desktop/config.h"
#include "shell/desktop/remote.h"
#include "shell/desktop/updater.h"
#include "shell/serve/leftovers.h"
#include "shell/serve/lock.h"
#include "store/secrets/secret_store.h"

namespace veltrani::shell::server {

namespace {

constexpr std::string_view kTarget = "veltrani_shell::server";
constexpr auto kCoreStopWait = std::chrono::seconds(5);

// A value that is not valid UTF-8 counts as unset, so callers can put the result into paths and
// log fields without testing it again. A variable that is set but empty still comes back as a
// value, which is why boot checks HOME for emptiness itself.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// The empty path is refused first, because joined with "index.html" it would name a file in the
// working directory. The error_code overload makes a missing folder, or a plain file in the
// folder's place, answer false instead of throwing.
bool has_index(const std::filesystem::path& folder) {
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_regular_file(folder / "index.html", ec);
}

// Owns the handle for as long as the wait lives: when the wait is given up,
// the abandoned wait still reads the handle when it next resumes. (By
// pointer: a coroutine that takes an aggregate of tokens and handles by
// value is miscompiled by g++ 12.)
rt::Task<void> core_finished(std::shared_ptr<api::ServerHandle> core) {
  auto finished = core->finished();
  auto outcome = co_await std::move(finished);
  (void)outcome;
}

// The outcome is dropped on purpose: shutdown goes on the same way whether the core ended or the
// wait ran out.
rt::Task<void> wait_for_core(std::shared_ptr<api::ServerHandle> core) {
  auto finished = core_finished(std::move(core));
  auto outcome = co_await rt::with_timeout(std::move(finished), kCoreStopWait);
  (void)outcome;
}

}  // namespace

std::optional<CoreEndpoint> core_endpoint(const webview::StateRegistry& state) {
  auto server = state.get<ServerState>();
  if (!server) return std::nullopt;
  std::lock_guard lock(server->mutex);
  if (!server->handle) return std::nullopt;
  // Port and token are copied while the mutex is held, so the answer stays readable after shutdown
  // has emptied the state.
  return CoreEndpoint{server->handle->port, server->handle->token.expose()};
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link names the running binary, so the result does not depend on the working directory.
  // "/opt/v/bin/app" gives "/opt/v/share/veltrani"; whether that folder exists is left to the
  // caller.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "veltrani";
}

std::optional<std::filesystem::path> resolve_static_dir(const std::optional<std::filesystem::path>& resources) {
  // A variable that names an unusable folder only warns and falls through to the resources, so one
  // call can log both warnings.
  if (auto dist = env("VELTRANI_UI_DIST")) {
    if (has_index(*dist)) return std::filesystem::path(*dist);
    logging::warn(kTarget, "VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring", {{"path", *dist}});
  }
  if (resources && has_index(*resources / "ui-dist")) return *resources / "ui-dist";
  logging::warn(kTarget, "no SPA assets found (resource ui-dist/ or VELTRANI_UI_DIST)");
  return std::nullopt;
}

std::string boot_init_script(std::string_view base_url, std::string_view token) {
  // Both values go through the JSON writer because they land inside script source, where a bare
  // quote would end the string. If the address cannot be written, the comparison is against "",
  // which no page's origin equals, so the page gets no connection.
  std::string url_json = core::dump_compact(core::Json(std::string(base_url))).value_or("\"\"");
  core::Json connection = core::Json::object();
  connection["baseUrl"] = std::string(base_url);
  connection["token"] = std::string(token);
  std::string connection_json = core::dump_compact(connection).value_or("null");
  return "(() => { if (window.location.origin === " + url_json + ") { window.__VELTRANI__ = " + connection_json +
         "; } })();";
}

bool navigation_allowed(std::string_view url, std::string_view origin) {
  auto scheme = webview::scheme_of(url);
  if (!scheme) return false;
  if (*scheme == "blob" || *scheme == "about") return true;
  auto target = webview::origin_of(url);
  // Opaque origins are all written "null", so two unrelated ones would compare equal without this
  // test.
  return target && *target != "null" && *target == origin;
}

rt::Task<void> open_browser_notices(rt::UnboundedChannel<std::string> notices, std::shared_ptr<webview::Opener> opener) {
  for (;;) {
    auto notice = co_await notices.recv();
    if (!notice) break;
    std::string url = std::move(*notice);
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      logging::warn(kTarget, "refusing to open a non-http(s) browser notice", {{"url", url}});
      continue;
    }
    // The lambda runs on a blocking thread, so it holds its own copies of the opener and the
    // address. Starting a browser there keeps the wait off the threads that run coroutines.
    auto open = [opener, url] { return opener->open(url); };
    auto opened = co_await rt::spawn_blocking(std::move(open));
    if (!opened) logging::warn(kTarget, "could not open the sign-in URL in a browser", {{"error", opened.error().text}});
  }
}

std::expected<void, std::string> boot(webview::App& app, const rt::Runtime& runtime,
                                      std::shared_ptr<agents::subagents::VerifyRunner> verify_runner) {
  // 1. The data folder.
  auto data_dir = commands::data_dir();
  if (!data_dir) return std::unexpected(std::string("unknown path"));
  std::error_code created;
  std::filesystem::create_directories(*data_dir, created);
  if (created) return std::unexpected(created.message());

  // 2. The keychain probe.
  store::SecretStore secrets = store::SecretStore::select_os();

  // 3. A saved, active connection to a server decides the mode.
  auto remote_ctx = std::make_shared<remote::RemoteCtx>(*data_dir, secrets);
  // Must come before the next line, which moves remote_ctx into the registry and leaves the local
  // pointer empty.
  auto session = remote::launch_session(*remote_ctx);
  app.state().manage(std::move(remote_ctx));
  app.state().manage(std::make_shared<remote::RemoteMode>());

  // 4. On a server: no lock, no core of our own.
  if (session) return remote::boot_remote(app, std::move(*session), resolve_static_dir(resource_dir()));

  // 5. The data-folder lock. A failure other than another program holding
  // it refuses the start, as the headless server does: two cores writing
  // one folder lose data.
  auto lock = serve::lock_data_dir(*data_dir);
  if (!lock) {
    // Success is returned although no core runs: the event loop has to start so that the dialog
    // can be shown and its callback can end the program.
    if (lock.error().kind == serve::LockError::Kind::Busy) {
      serve::show_data_dir_in_use(app, *data_dir);
      return {};
    }
    return std::unexpected(lock.error().message());
  }
  // Kept in the registry because the lock has to outlast this function; a local one would be
  // released on return while the core still writes.
  app.state().manage(std::make_shared<serve::DataDirLock>(std::move(*lock)));
  // What a killed earlier run left, removed while no core can write.
  serve::sweep_at_start(*data_dir);

  // 6. The core's configuration.
  auto config = api::ServerConfig::create(*data_dir);
  config.remote_autostart = true;
  if (auto home = env("HOME"); home && !home->empty()) config.home_dir = *home;
  config.ui_dist = resolve_static_dir(resource_dir());
  config.verify_runner = std::move(verify_runner);
  config.update_check = api::UpdateCheckConfig::create(std::string(config::kVersion));
  if (const auto& test = updater::test_feed()) {
    config.update_check->feed_url = test->feed;
    config.update_check->extra_trust_pem = test->trust_pem;
  }
  config.secrets = secrets;
  config.claude.apply_env_override();

  // 7. Sign-in pages go to the browser; the task starts before the core.
  rt::UnboundedChannel<std::string> notices;
  // The copy in the configuration and the one given to the task share one queue, so what the core
  // sends arrives in open_browser_notices.
  config.browser_notices = notices;
  runtime.spawn(open_browser_notices(notices, app.opener()));

  // 8. The core.
  auto started = runtime.block_on(api::serve(std::move(config)));
  if (!started) return std::unexpected(started.error().message());

  // 9. Its addresses.
  const std::string base_url = fmt::format("http://127.0.0.1:{}", started->port);
  const std::string start_url = base_url + "/";
  auto origin = webview::origin_of(start_url);
  if (!origin || *origin == "null") return std::unexpected("the start address does not parse: " + start_url);

  // 10. What pages of the core's origin may call in the main window.
  config::Capability capability{"main-remote", {}, {base_url}, {}};
  remote::main_capability(capability);
  auto grants = config::grants_of(capability);
  if (!grants) return std::unexpected(grants.error());
  // Added before the window exists, so the grants are in place when its page makes its first call.
  for (auto& g : *grants) app.permissions().add(std::move(g));

  // 11, 12. The main window.
  webview::WindowOptions window;
  window.label = "main";
  window.title = std::string(config::kProductName);
  window.url = start_url;
  window.inner = {1180, 780};
  window.min = webview::LogicalSize{640, 480};
  window.background = {236, 230, 218, 255};
  // base_url goes in without the trailing slash of start_url, because the script compares it with
  // window.location.origin, which has none.
  window.init_script = boot_init_script(base_url, started->token.expose());
  window.on_navigation = [origin = *origin](const std::string& url) {
    if (navigation_allowed(url, origin)) return true;
    logging::warn("veltrani_shell", "blocked a foreign navigation (nothing opened)", {{"url", url}});
    return false;
  };
  window.on_new_window = [](const std::string& url) {
    logging::warn("veltrani_shell", "denied a new-window request", {{"url", url}});
  };
  window.on_drag = [](webview::Window& w, const webview::DragEvent& event) { forward_drag(w, event); };
  auto made = app.create_window(std::move(window));
  if (!made) return std::unexpected(made.error().text);

  // 14. The core, for whoever needs it from now on.
  auto state = std::make_shared<ServerState>();
  // The handle is moved only now, since the steps above still read port and token from it. An
  // error return before this point leaves no ServerState behind.
  state->handle.emplace(std::move(*started));
  app.state().manage(std::move(state));
  return {};
}

void shutdown(webview::StateRegistry& state, const rt::Runtime& runtime) {
  auto server = state.get<ServerState>();
  if (!server) return;
  std::optional<api::ServerHandle> handle;
  {
    std::lock_guard lock(server->mutex);
    // Swapping under the mutex makes one caller the owner of the handle; a second call finds
    // nothing and returns. The wait below runs without the mutex, so core_endpoint is not held up
    // for up to five seconds.
    handle.swap(server->handle);
  }
  if (!handle) return;
  // Cancelling comes before the wait, which would otherwise just run into its time limit on a
  // healthy core.
  handle->cancel.cancel();
  runtime.block_on(wait_for_core(std::make_shared<api::ServerHandle>(std::move(*handle))));
}

}  // namespace veltrani::shell::server

namespace veltrani::shell::serve {

void show_data_dir_in_use(webview::App& app, const std::filesystem::path& data_dir) {
  logging::error("veltrani_shell::serve", "data folder in use by a running Veltrani server; not starting",
                 {{"path", data_dir.string()}});
  // The callback holds app by reference, so app must live until the dialog has closed.
  app.show_message("Veltrani \xE2\x80\x94 data folder in use",
                   "This data folder is in use by a running Veltrani server:\n\n" + data_dir.string() +
                       "\n\nStop the server (Ctrl-C in its console, or end veltrani-serve), then open Veltrani again. "
                       "To use that server from here instead, connect to it in Settings \xE2\x86\x92 Advanced "
                       "\xE2\x86\x92 Remote server.",
                   webview::MessageKind::Error, [&app] { app.exit(1); });
}

}  // namespace veltrani::shell::serve
