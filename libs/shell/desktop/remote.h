// The desktop program on a server of another computer instead of its own
// core: the start in that mode (the main window on the program's own copy of
// the user interface, served on the app scheme, with the server's address
// and the device token handed to the page), and what tells the rest of the
// shell which core it talks to and how to call it. Also what the main window
// may call, in both modes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/webview/app.h"
#include "shell/desktop/config.h"
#include "shell/desktop/remote_config.h"

namespace veltrani::shell::remote {

// Adds the window "main" and its permissions, in their fixed order, to
// `capability`; "verify_report" is never among them.
void main_capability(config::Capability& capability);

// The scheme of the pages the program serves itself in remote mode, and
// their origin (the one the server's cross-origin policy lets through).
inline constexpr std::string_view kAppScheme = "veltrani";
inline constexpr std::string_view kAppOrigin = "veltrani://localhost";

// The connection the program runs on.
struct RemoteSession {
  std::string base_url;
  std::string host;
  bool https = false;
  std::string device_name;  // empty when the saved one fails its check
  std::string token;        // empty when none is saved, and when blocked
  // The plain-http refusal when the saved address may not be used.
  std::optional<std::string> blocked;

  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

// Shared state for the life of the program; empty in local mode.
struct RemoteMode {
  std::mutex mutex;
  std::optional<RemoteSession> session;
};

// Shared state from boot on: where the saved connection and token live.
struct RemoteCtx {
  RemoteCtx(std::filesystem::path dir, store::SecretStore secrets) : data_dir(dir), tokens(std::move(dir), std::move(secrets)) {}
  std::filesystem::path data_dir;
  TokenStore tokens;
};

// Shared state: how the program restarts itself (the host's restart after
// the normal exit path). Set by the start-up.
struct Relaunch {
  std::function<void()> restart;
};

// The core in use.
struct ApiEndpoint {
  std::string base_url;  // no trailing "/"
  std::string token;     // the device token, or the in-process core's launch token
  bool remote = false;

  friend bool operator==(const ApiEndpoint&, const ApiEndpoint&) = default;
};

// A saved, active connection with a usable address gives a session (blocked
// when plain http would go to a host that is not private: the token is then
// not even read).
std::optional<RemoteSession> launch_session(const RemoteCtx& ctx);

// Opens the main window on the user-interface folder served on the app
// scheme and records the session. Fails without a folder, or with the host's
// error.
std::expected<void, std::string> boot_remote(webview::App& app, RemoteSession session,
                                             const std::optional<std::filesystem::path>& ui_folder);

// A copy of the session the program runs on; none in local mode.
std::optional<RemoteSession> remote_session(const webview::StateRegistry& state);

// Sets window.__VELTRANI__ (the connection and the "remote" object) in pages
// of `app_origin` only.
std::string remote_init_script(std::string_view app_origin, const RemoteSession& session);

// The app origin's pages, blob: and about:; nothing else, the server's own
// pages included.
bool remote_navigation_allowed(std::string_view url, std::string_view app_origin);

// The remote server (none when blocked), else the in-process core (none
// before it runs and after it stopped).
std::optional<ApiEndpoint> api_endpoint(const webview::StateRegistry& state);

inline constexpr std::chrono::milliseconds kRequestTimeout{8000};
inline constexpr std::string_view kNoClient = "Couldn't start a network client.";

// Calls to one core: every request has a total time-out (8 s), no redirect
// is followed (a 3xx comes back as the response), and a plain-http base is
// reached without any proxy. One per operation.
class CoreClient {
 public:
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool uses_proxy() const { return use_proxy_; }

  // A request for the base URL followed by `path` ("/api/security"), with
  // the client's time-out and proxy rule set.
  http::Request request(std::string method, std::string_view path) const;
  rt::Task<std::expected<http::Response, http::ClientError>> send(http::Request request,
                                                                  rt::CancellationToken cancel) const;

 private:
  friend std::expected<CoreClient, std::string> http_client(std::string_view, std::chrono::milliseconds);
  CoreClient(http::Client client, std::string base_url, std::chrono::milliseconds timeout, bool use_proxy)
      : client_(std::move(client)), base_url_(std::move(base_url)), timeout_(timeout), use_proxy_(use_proxy) {}

  http::Client client_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  bool use_proxy_;
};

// Fails with kNoClient. `timeout` is for tests; callers keep the default.
std::expected<CoreClient, std::string> http_client(std::string_view base_url,
                                                   std::chrono::milliseconds timeout = kRequestTimeout);

// The file a request path of the app scheme names ("index.html" for "/"),
// relative; none for a path that could leave the folder.
std::optional<std::string> asset_path(std::string_view request_path);

// Shared state: the user-interface folder the app scheme serves, set once.
class UiAssets {
 public:
  // False (nothing changed) when a folder is already set.
  bool set_root(std::filesystem::path root);
  std::optional<std::filesystem::path> root() const;
  // The file's bytes; none without a folder, for a refused path, or when it
  // is no readable regular file beneath the folder.
  std::optional<std::string> read(std::string_view request_path) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> root_;
};

// What the app scheme asks for each page and file.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  virtual std::optional<std::string> get(std::string_view request_path) const = 0;
  virtual std::vector<std::string> iter() const = 0;
  virtual std::vector<std::string> csp_hashes() const = 0;
};

// Finds, lists and hashes nothing.
class NoAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> iter() const override { return {}; }
  std::vector<std::string> csp_hashes() const override { return {}; }
};

// Once the folder is set it alone answers (a file missing there is not
// looked up in `inner`); before that, `inner` does.
class BundledUi final : public AssetProvider {
 public:
  BundledUi(std::shared_ptr<UiAssets> ui, std::unique_ptr<AssetProvider> inner)
      : ui_(std::move(ui)), inner_(std::move(inner)) {}
  std::optional<std::string> get(std::string_view request_path) const override;
  std::vector<std::string> iter() const override { return inner_->iter(); }
  std::vector<std::string> csp_hashes() const override;

 private:
  std::shared_ptr<UiAssets> ui_;
  std::unique_ptr<AssetProvider> inner_;
};

// The app scheme's answer for `uri` ("veltrani://localhost/assets/app.js"):
// the file with its type by name, else 404.
webview::SchemeResponse serve_app_scheme(const AssetProvider& assets, std::string_view uri);

}  // namespace veltrani::shell::remote
