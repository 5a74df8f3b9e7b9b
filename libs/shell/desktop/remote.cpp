/*
 * Decides whether the program runs on its own core or on a server elsewhere, and sets up the
 * window, page files and calls for the second case. launch_session() turns the saved connection
 * into a session, boot_remote() opens the window with it and then stores it in RemoteMode, and
 * remote_session() and api_endpoint() read it from there. A blocked session still opens the
 * window, but its token is withheld at each of these steps. Page requests pass through
 * serve_app_scheme() and asset_path() to the asset provider.
 */
#include "shell/desktop/remote.h"

#include <functional>

#include "core/json.h"
#include "logging/log.h"
#include "platform/http_server/static_files.h"
#include "shell/desktop/server.h"
#include "tools/web/url.h"

namespace veltrani::shell::remote {

namespace {

constexpr std::string_view kSessionTarget = "veltrani_shell::remote";

// The origin as the URL Standard serialises it: a tuple for the special
// schemes with a host, opaque ("null") for everything else.
std::string url_origin(const tools::Url& url) {
  const std::string& scheme = url.scheme();
  bool tuple = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  // The app scheme ends here as "null" too, which is why remote_navigation_allowed() compares that
  // scheme by itself.
  if (!tuple || !url.has_host()) return "null";
  std::string out = scheme + "://" + url.host();
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
}

// `make` runs only when the registry has no T yet. The closing get() hands back the registry's own
// instance, so a change made through it is seen by later readers.
template <class T>
std::shared_ptr<T> shared_state(webview::StateRegistry& state, std::function<std::shared_ptr<T>()> make) {
  if (auto existing = state.get<T>()) return existing;
  state.manage(make());
  return state.get<T>();
}

}  // namespace

void main_capability(config::Capability& capability) {
  capability.windows.emplace_back("main");
  for (const char* id : {"core:default", "allow-widen-window", "allow-set-zoom", "dialog:allow-open",
                         "allow-open-attachment", "allow-open-logs-folder", "allow-update-check",
                         "allow-update-download", "allow-update-install", "allow-remote-status", "allow-remote-save",
                         "allow-remote-test", "allow-remote-connect", "allow-remote-disconnect"}) {
    capability.permissions.push_back({id, {}});
  }
  // The one permission here with a scope: the opener is granted for http and https addresses only.
  capability.permissions.push_back({"opener:allow-open-url", {"https://*", "http://*"}});
}

// No session means the program runs locally. A blocked session is different: the remote server
// stays chosen, but may not be called.
std::optional<RemoteSession> launch_session(const RemoteCtx& ctx) {
  auto config = read_config(ctx.data_dir);
  if (!config || !config->active) return std::nullopt;
  auto url = parse_server_url(config->url);
  if (!url) {
    logging::warn(kSessionTarget, "the saved remote server address is invalid; running locally",
                  {{"reason", url.error()}});
    return std::nullopt;
  }
  RemoteSession session;
  session.base_url = url->base_url;
  session.host = url->host;
  session.https = url->https;
  // A device name that fails its check does not stop the start; it is sent on as empty.
  session.device_name = validate_device_name(config->device_name).value_or("");
  // Must come before the token is read. Address and host are already filled in, so the page can
  // name the server next to the refusal.
  if (auto refusal = plain_http_check(*url)) {
    logging::warn(kSessionTarget, "plain http to a non-private host is refused; the token stays home",
                  {{"server", session.base_url}});
    session.blocked = std::move(*refusal);
    return session;
  }
  // A missing token is not fatal either: the session goes on with an empty one.
  session.token = ctx.tokens.get().value_or("");
  logging::info(kSessionTarget, "remote mode: using a Veltrani server instead of the local core",
                {{"server", session.base_url}});
  return session;
}

std::expected<void, std::string> boot_remote(webview::App& app, RemoteSession session,
                                             const std::optional<std::filesystem::path>& ui_folder) {
  // Checked before anything is registered, so this failure leaves the app unchanged.
  if (!ui_folder) return std::unexpected(std::string("the bundled UI (ui-dist/) is missing, so remote mode can't start"));
  auto ui = shared_state<UiAssets>(app.state(), [] { return std::make_shared<UiAssets>(); });
  // The folder has to be in place before the window exists, since the window's first page is read
  // from it. If one was set earlier, that one stays.
  ui->set_root(*ui_folder);

  config::Capability capability{"main-ui", {}, {std::string(kAppOrigin)}, {}};
  main_capability(capability);
  auto grants = config::grants_of(capability);
  if (!grants) return std::unexpected(grants.error());
  // Added ahead of the window, so that the page's first commands already find their grants.
  for (auto& g : *grants) app.permissions().add(std::move(g));

  webview::WindowOptions window;
  window.label = "main";
  window.title = std::string(config::kProductName);
  window.url = std::string(kAppOrigin) + "/index.html";
  window.inner = {1180, 780};
  window.min = webview::LogicalSize{640, 480};
  window.background = {236, 230, 218, 255};
  // Built while `session` is still whole; it is moved into the shared state at the end.
  window.init_script = remote_init_script(kAppOrigin, session);
  window.on_navigation = [](const std::string& url) {
    if (remote_navigation_allowed(url, kAppOrigin)) return true;
    logging::warn("veltrani_shell", "blocked a foreign navigation (nothing opened)", {{"url", url}});
    return false;
  };
  window.on_new_window = [](const std::string& url) {
    logging::warn("veltrani_shell", "denied a new-window request", {{"url", url}});
  };
  auto made = app.create_window(std::move(window));
  if (!made) return std::unexpected(made.error().text);

  // Recorded only once the window exists: after a failed start remote_session() still gives none,
  // and api_endpoint() keeps to the local core.
  auto mode = shared_state<RemoteMode>(app.state(), [] { return std::make_shared<RemoteMode>(); });
  std::lock_guard lock(mode->mutex);
  mode->session = std::move(session);
  return {};
}

// None both when RemoteMode was never registered and when it is empty. The copy is made under the
// lock, so callers use it without holding the mutex.
std::optional<RemoteSession> remote_session(const webview::StateRegistry& state) {
  auto mode = state.get<RemoteMode>();
  if (!mode) return std::nullopt;
  std::lock_guard lock(mode->mutex);
  return mode->session;
}

std::string remote_init_script(std::string_view app_origin, const RemoteSession& session) {
  std::string origin_json = core::dump_compact(core::Json(std::string(app_origin))).value_or("\"\"");
  core::Json remote = core::Json::object();
  remote["name"] = session.host;
  remote["url"] = session.base_url;
  remote["deviceName"] = session.device_name;
  remote["clientVersion"] = std::string(config::kVersion);
  remote["apiCompat"] = 1;
  // The page tells the two cases apart by this field: null when the server may be used, else the
  // text of the refusal.
  remote["blocked"] = session.blocked ? core::Json(*session.blocked) : core::Json(nullptr);
  core::Json connection = core::Json::object();
  connection["baseUrl"] = session.base_url;
  // Withheld here as well, so a blocked session that does carry a token still hands none to the
  // page.
  connection["token"] = session.blocked ? std::string() : session.token;
  connection["remote"] = std::move(remote);
  // If the dump fails the script stays valid and the page finds null instead of a connection.
  std::string connection_json = core::dump_compact(connection).value_or("null");
  return "(() => { if (window.location.origin === " + origin_json + ") { window.__VELTRANI__ = " + connection_json +
         "; } })();";
}

bool remote_navigation_allowed(std::string_view url, std::string_view app_origin) {
  auto parsed = tools::Url::parse(url);
  if (!parsed) return false;
  if (url_origin(*parsed) == app_origin) return true;
  if (parsed->scheme() == kAppScheme && !parsed->port() &&
      parsed->scheme() + "://" + parsed->host() == app_origin) {
    return true;
  }
  return parsed->scheme() == "blob" || parsed->scheme() == "about";
}

std::optional<ApiEndpoint> api_endpoint(const webview::StateRegistry& state) {
  if (auto session = remote_session(state)) {
    // Gives none instead of falling through to the local core, so callers don't quietly work on
    // another core than the one chosen.
    if (session->blocked) return std::nullopt;
    return ApiEndpoint{session->base_url, session->token, true};
  }
  auto core = server::core_endpoint(state);
  if (!core) return std::nullopt;
  return ApiEndpoint{"http://127.0.0.1:" + std::to_string(core->port), core->token, false};
}

http::Request CoreClient::request(std::string method, std::string_view path) const {
  http::Request r;
  r.method = std::move(method);
  // Plain joining: the base has no trailing slash, so `path` must bring its own leading one.
  r.url = base_url_ + std::string(path);
  r.total_timeout = timeout_;
  // Connecting may use up the whole time-out, but the total still bounds the request.
  r.connect_timeout = timeout_;
  r.use_proxy = use_proxy_;
  return r;
}

rt::Task<std::expected<http::Response, http::ClientError>> CoreClient::send(http::Request request,
                                                                             rt::CancellationToken cancel) const {
  // The request goes out as given. Base address, time-outs and proxy rule are set in request(), so
  // one built by hand lacks them.
  return client_.send(std::move(request), std::move(cancel));
}

std::expected<CoreClient, std::string> http_client(std::string_view base_url, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.user_agent = "veltrani/" + std::string(config::kVersion);
  auto client = http::Client::create(options);
  // Whatever the cause, callers get the one fixed text, which they can show as it is.
  if (!client) return std::unexpected(std::string(kNoClient));
  // A proxy would see a plain-http request, the device token included.
  const bool use_proxy = !base_url.starts_with("http://");
  return CoreClient(std::move(*client), std::string(base_url), timeout, use_proxy);
}

std::optional<std::string> asset_path(std::string_view request_path) {
  // Query and fragment go first: "/assets/app.js?v=2" becomes "/assets/app.js", then
  // "assets/app.js" once the leading slashes are dropped.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty()) return std::string("index.html");
  // Nothing is percent-decoded here, so an encoded ".." is refused outright instead of being
  // passed on. The backslash is refused because Windows takes it as a separator.
  if (request_path.find_first_of("\\%") != std::string_view::npos) return std::nullopt;
  std::string out;
  // Rebuilds the path part by part, dropping empty and "." parts: "a//./b" gives "a/b".
  while (!request_path.empty()) {
    auto slash = request_path.find('/');
    std::string_view part = request_path.substr(0, slash);
    request_path = slash == std::string_view::npos ? std::string_view() : request_path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." is refused, not resolved, so even "a/../b", which would stay inside the folder, names
    // no file.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // Only "." components: the folder itself is no file.
  if (out.empty()) return std::nullopt;
  return out;
}

bool UiAssets::set_root(std::filesystem::path root) {
  // One lock over the test and the assignment: of two callers at once, exactly one sets the folder
  // and gets true.
  std::lock_guard lock(mutex_);
  if (root_) return false;
  root_ = std::move(root);
  return true;
}

std::optional<std::filesystem::path> UiAssets::root() const {
  std::lock_guard lock(mutex_);
  return root_;
}

std::optional<std::string> UiAssets::read(std::string_view request_path) const {
  // root() returns a copy and lets go of the lock, so the mutex is not held while the disk is
  // read.
  auto folder = root();
  if (!folder) return std::nullopt;
  auto relative = asset_path(request_path);
  if (!relative) return std::nullopt;
  // Beneath the folder's descriptor, no link followed: a request can never
  // reach a file outside it.
  auto dir = http::server::StaticDir::open(folder->string());
  if (!dir) return std::nullopt;
  auto bytes = dir->read(*relative);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> BundledUi::get(std::string_view request_path) const {
  // The folder is never unset, so the change from `inner_` to the folder happens once and is
  // final.
  if (ui_->root()) return ui_->read(request_path);
  return inner_->get(request_path);
}

std::vector<std::string> BundledUi::csp_hashes() const {
  // The inner provider's hashes describe its own files, not those in the folder.
  if (ui_->root()) return {};
  return inner_->csp_hashes();
}

webview::SchemeResponse serve_app_scheme(const AssetProvider& assets, std::string_view uri) {
  // Each failure below gives this same answer, so the page can't tell a refused path from a
  // missing file.
  webview::SchemeResponse missing{404, "text/plain; charset=utf-8", "not found"};
  const std::string prefix = std::string(kAppOrigin);
  if (!uri.starts_with(prefix)) return missing;
  std::string_view path = uri.substr(prefix.size());
  if (!path.empty() && path.front() != '/' && path.front() != '?' && path.front() != '#') return missing;
  // Needed for the content type: "/" has no extension of its own, while "index.html" has. The
  // provider still gets the raw path and resolves it itself.
  auto relative = asset_path(path);
  if (!relative) return missing;
  auto bytes = assets.get(path);
  if (!bytes) return missing;
  return {200, std::string(http::server::content_type_for(*relative)), std::move(*bytes)};
}

}  // namespace veltrani::shell::remote
