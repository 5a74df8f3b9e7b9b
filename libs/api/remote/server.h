// The remote-access bundle and the remote listener's lifecycle.
//
// Remote is what the core keeps for its whole life: the device tokens, the
// listener, the failed-authentication limiter and the version text the hello
// route reports.
//
// RemoteServer starts a second listener that serves the core's own router
// (wrapped so that its event streams end when it stops) on a requested host
// and port, binding only what the bind policy allows, with TLS from PEM
// files when they are given; it stops it, reports its status as JSON, and
// keeps "remote-listener.json" (host, port, autostart). One asynchronous lock
// serialises every start, stop, autostart change and status read; a start
// stops a running listener first, waiting at most 3 s for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/remote/devices.h"
#include "api/remote/policy.h"
#include "api/remote/ratelimit.h"
#include "core/io_error.h"
#include "core/json.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/mutex.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class AppState;

struct TlsFiles {
  std::string cert;
  std::string key;
};

struct ServeRequest {
  std::string host;  // as typed: a name, an address, "0.0.0.0", "[::]"
  std::uint16_t port = 0;  // 0 lets the system choose
  std::optional<TlsFiles> tls;
};

// "remote-listener.json"; a missing or malformed file reads as the default.
struct ServerRecord {
  bool autostart = false;
  std::string host = "0.0.0.0";
  std::uint16_t port = 8700;

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

struct StartError {
  enum class Kind { PublicBindRequiresTls, HostUnresolvable, TlsInvalid, BindFailed };
  Kind kind;
  std::string text;  // the whole message

  // "public_bind_requires_tls", "host_unresolvable", "tls_invalid",
  // "remote_bind_failed"
  std::string_view code() const;
  // 409 for a failed bind, 400 otherwise.
  std::uint16_t status() const;
  const std::string& message() const { return text; }
};

class RemoteServer {
 public:
  static constexpr std::chrono::seconds kStopWait{3};

  explicit RemoteServer(std::filesystem::path record_path) : record_path_(std::move(record_path)) {}
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;
  ~RemoteServer();

  // No lock: plain file operations.
  ServerRecord record() const;
  std::expected<void, core::IoError> save_record(const ServerRecord& record) const;

  // {"serving", "url", "tls", "port", "host", "privateOnly", "autostart",
  // "error"}
  rt::Task<core::Json> status();
  // For the boot task and the headless server: the host and port are not
  // remembered.
  rt::Task<std::expected<core::Json, StartError>> start(std::shared_ptr<AppState> state, ServeRequest request);
  // For the settings route: no TLS files of its own (files given to an
  // earlier start of this process still apply); a changed host or port is
  // remembered in the record.
  rt::Task<std::expected<core::Json, StartError>> start_from_desktop(std::shared_ptr<AppState> state, std::string host,
                                                                     std::uint16_t port);
  rt::Task<core::Json> stop();
  // The host and port of the latest start attempt of this process, else the
  // record's.
  rt::Task<std::pair<std::string, std::uint16_t>> last_request();
  rt::Task<std::expected<core::Json, core::IoError>> set_autostart(bool autostart);

  // The core's boot task: starts the listener when the record asks for it.
  static rt::Task<void> boot(std::shared_ptr<AppState> state);

 private:
  struct Running {
    std::string host;
    std::string url;
    SocketAddress bound;
    rt::CancellationToken cancel;
    rt::JoinHandle task;
    bool tls = false;
    bool private_only = false;
  };
  struct Inner {
    std::optional<Running> running;
    std::optional<std::pair<std::string, std::uint16_t>> last;
    std::optional<TlsFiles> tls;
    std::optional<std::string> last_error;
  };

  core::Json status_of(const Inner& inner) const;
  rt::Task<std::expected<core::Json, StartError>> start_inner(std::shared_ptr<AppState> state, ServeRequest request,
                                                              bool remember);
  rt::Task<std::expected<void, StartError>> start_locked(std::shared_ptr<AppState> state, ServeRequest request);
  // Fires the listener's token and gives its task 3 s before aborting it.
  static rt::Task<void> stop_running(rt::CancellationToken cancel, rt::JoinHandle task);

  std::filesystem::path record_path_;
  rt::AsyncMutex mu_;
  Inner inner_;  // guarded by mu_
};

struct Remote {
  std::shared_ptr<DeviceStore> device_store;
  std::unique_ptr<RemoteServer> server;
  FailureLimiter limiter;
  std::string version;

  // Touches no file.
  static std::shared_ptr<Remote> create(const std::filesystem::path& data_dir, std::string version);
};

}  // namespace veltrani::api
