// The desktop program's updates: three window commands of the main window.
// "update_check" asks the core in use whether a newer release exists and
// offers the page a one-click install only when the signed updater finds
// that very version ("install"), else the core's download link ("manual")
// or nothing ("current"); "update_download" fetches and verifies the
// package, sending progress events to the main window; "update_install"
// installs the verified package and restarts the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/rt/task.h"
#include "platform/updater/updater.h"
#include "platform/webview/app.h"
#include "platform/webview/state.h"
#include "shell/desktop/remote.h"

namespace veltrani::shell::updater {

using core::Json;
using veltrani::updater::Update;
using veltrani::updater::UpdaterError;

inline constexpr std::string_view kProgressEvent = "veltrani://update-progress";
inline constexpr std::uint64_t kProgressBlock = 524'288;

// The downloaded and verified package.
struct StagedPackage {
  std::string version;  // the candidate's version it was downloaded for
  std::shared_ptr<const std::string> bytes;
};

// The updater's state between its three commands.
struct UpdaterSlot {
  std::mutex mutex;
  std::optional<Update> candidate;
  std::optional<StagedPackage> staged;
  bool downloading = false;
};

enum class Offer { Current, Manual, Install };
std::string_view offer_text(Offer offer);

// What the commands reach of the program (`program_app` for the running
// one; tests put fakes in).
struct UpdaterApp {
  const webview::StateRegistry* state = nullptr;  // UpdaterSlot, ServerState
  // The core in use (remote::api_endpoint).
  std::function<std::optional<remote::ApiEndpoint>()> endpoint;
  // A remote session is present (remote::remote_session).
  std::function<bool()> remote_mode;
  // The application configuration's plug-in settings ({"updater": {...}}).
  Json plugin_settings;
  std::function<std::expected<veltrani::updater::Updater, UpdaterError>()> build_updater;
  // Sends an event to the window "main"; failures are ignored.
  std::function<void(std::string_view event, std::string payload)> emit_main;
  // Ends the program and starts `program` in its place.
  std::function<void(std::filesystem::path program)> restart;
  // The test settings are in use (test_feed): their trust anchors hold for
  // loopback hosts only, so a package elsewhere is never staged.
  bool loopback_packages_only = false;
};

using Answer = std::expected<Json, std::string>;

// One authenticated GET of a core path; the failure texts of the commands.
rt::Task<Answer> core_get(std::shared_ptr<const UpdaterApp> app, std::string path);

// Version-text equality: trimmed, leading lower-case "v"s dropped, then
// Semantic Versioning equality (build metadata included), else byte
// equality.
bool same_version(std::string_view a, std::string_view b);

// The check answer with "current" the client's version and
// "updateAvailable" whether "latest" ranks above it.
Json rebase_check_on_client(Json check, std::string_view client_version);

// The "pubkey" text of the "updater" plug-in settings; empty when missing.
std::string configured_pubkey(const UpdaterApp& app);

// {"downloaded", "total", "percent"}.
Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Decides, chunk by chunk, which progress events one download sends.
class ProgressThrottle {
 public:
  // The payload to send for a chunk of `n` bytes, or none.
  std::optional<Json> on_chunk(std::uint64_t n, std::optional<std::uint64_t> total);

 private:
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

// Stores the framework updater's update as the candidate when its version
// is the core's "latest": true; false when there is nothing to stage.
rt::Task<std::expected<bool, UpdaterError>> stage(std::shared_ptr<const UpdaterApp> app, std::string latest);

// The three command bodies; `label` is the calling window's.
rt::Task<Answer> update_check(std::shared_ptr<const UpdaterApp> app, std::string label);
rt::Task<Answer> update_download(std::shared_ptr<const UpdaterApp> app, std::string label);
// Answers nothing on success: the program restarts.
rt::Task<Answer> update_install(std::shared_ptr<const UpdaterApp> app, std::string label);

// Shared state: the program an update installed, which the restart starts
// in place of this one (the running program's own path then names the
// replaced tree).
class RestartTarget {
 public:
  void set(std::filesystem::path program);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> program_;
};

// The commands' view of the running program: the endpoint and mode of
// remote mode, this build's plug-in settings, the updater for the running
// installation, events through the window host, and a restart that
// records the installed program in RestartTarget before the host's
// restart.
std::shared_ptr<UpdaterApp> program_app(webview::App& app);

// The plug-in settings of this build ({"updater": {"endpoints", "pubkey",
// "requireSignedVersion", "windows"}}).
Json plugin_settings();
// The installation tree of the running program ("<root>/bin/<program>"),
// read once at start, before any update moved it; none for a program that
// does not run from a "bin" folder (a build tree).
struct Installation {
  std::filesystem::path root;
  std::filesystem::path program;  // relative to root
};
std::optional<Installation> running_installation();
// The updater from the "updater" plug-in settings, for `installation`
// (without one, installing fails and changes nothing).
std::expected<veltrani::updater::Updater, UpdaterError> build_from_settings(
    const Json& plugin_settings, const std::optional<Installation>& installation, std::string extra_trust_pem = {});

// Settings for tests, read from the environment at start: a loopback
// release host in place of the build's. VELTRANI_UPDATE_FEED counts only
// when it is an https address on a loopback IP (the rule of
// serve::is_loopback_stand_in with https); VELTRANI_UPDATE_PUBKEY and
// VELTRANI_UPDATE_TRUST_PEM count only together with such a feed. Anything
// else is ignored with a warning, so no setting can change what a real
// release host is trusted with.
struct TestFeed {
  std::string feed;       // the updater's only endpoint and the core's check feed
  std::string pubkey;     // empty: the build's key
  std::string trust_pem;  // a PEM file of extra trust anchors; empty: none
};
bool is_loopback_https(std::string_view url);
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<TestFeed> read_test_feed(const EnvReader& env);
// read_test_feed over the process's environment, read once.
const std::optional<TestFeed>& test_feed();

}  // namespace veltrani::shell::updater
