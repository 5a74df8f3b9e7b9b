// The Claude Code connection: the one object behind the settings screen's
// Claude plan. It installs the pinned program from a signed release
// (connect_claude_install.cpp), runs the program's own login in a private
// configuration folder (connect_claude_signin.cpp), re-probes the program,
// and hands every Claude Code turn its settings.
//
// Both probes and the login child see the cleaned environment a turn gives
// the program (plus the configuration's overlay), so the connection never
// reports a sign-in that turns would not have, and an API key in the core's
// own environment can never stand in for the learner's plan.
//
// The state sits behind one mutex and the sign-in's cancellation token
// behind another; neither is held across an await, nor both at once.
// `available` is an atomic read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/claude_connection.h"
#include "bridge/release/release_manifest.h"
#include "bridge/config.h"
#include "bridge/probe.h"
#include "bridge/records.h"
#include "core/data_dir.h"
#include "core/json.h"
#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::api {

// What a sign-in in flight is doing.
struct ConnectPhase {
  enum class Kind { Downloading, Verifying, WaitingForSignIn };
  Kind kind = Kind::Downloading;
  std::uint64_t received = 0;             // Downloading
  std::optional<std::uint64_t> total;     // Downloading: the Content-Length
  core::Json to_json() const;
  bool operator==(const ConnectPhase&) const = default;
};

struct ConnectState {
  std::optional<ConnectPhase> phase;
  std::optional<std::string> install_detail;
  std::optional<std::string> last_error;
  std::optional<bridge::AuthStatus> auth;
  bool install_ok = false;
  bool connected = false;
};

class ConnectClaude final : public ClaudeConnection, public std::enable_shared_from_this<ConnectClaude> {
 public:
  using Outcome = std::expected<void, std::string>;

  ConnectClaude(const core::DataDir& data, ConnectClaudeConfig config);

  rt::Task<void> refresh() override;
  bool available() const override { return available_.load(); }

  // The Claude entry of GET "/api/subscriptions".
  core::Json status_json() const;
  ConnectState state() const;
  const ConnectClaudeConfig& config() const { return config_; }
  const core::DataDir& data() const { return data_; }
  // "cli/<pinned version>/claude".
  std::filesystem::path program_path() const;
  // The program path names a regular file (links followed).
  bool cli_present() const;
  // One Claude Code engine's settings, built anew on each call.
  bridge::ClaudeCliConfig bridge_config() const;

  void cancel_sign_in();
  // A turn found the program signed out.
  void mark_signed_out() override;
  void recompute_available();
  // Cancels a running sign-in, waits for its login child to be gone, then
  // removes "claude-config"; the program stays.
  rt::Task<Outcome> disconnect();

  // Claims the one sign-in slot; false while another sign-in runs.
  bool begin_sign_in();
  // The whole sign-in, after `begin_sign_in` claimed the slot (released here).
  rt::Task<Outcome> sign_in();
  rt::Task<Outcome> sign_in_inner(std::filesystem::path program, std::filesystem::path config_dir,
                                  rt::CancellationToken cancel);

  rt::Task<Outcome> install(rt::CancellationToken cancel);
  rt::Task<std::expected<bridge::release::PlatformEntry, std::string>> signed_platform_entry(rt::CancellationToken cancel);
  rt::Task<std::expected<std::string, std::string>> fetch_small(std::string url, rt::CancellationToken cancel);
  rt::Task<std::expected<std::filesystem::path, std::string>> download_verify_install(std::string url, bridge::release::PlatformEntry entry,
                                                                                      std::filesystem::path destination,
                                                                                      rt::CancellationToken cancel);

  // The program's environment: cleaned, with CLAUDE_CONFIG_DIR, and the
  // configuration's overlay.
  bridge::EnvMap program_env() const;

 private:
  // Under the state lock.
  void recompute_locked();
  void set_phase(std::optional<ConnectPhase> phase);
  // False when the program's bytes differ from the pinned checksum; hashed
  // once per file identity, so a replaced file is hashed again.
  rt::Task<bool> program_matches_pin();
  // GET with the redirects followed hop by hop (10 at most).
  rt::Task<std::expected<http::Response, std::string>> get(std::string url, rt::CancellationToken cancel);

  core::DataDir data_;
  ConnectClaudeConfig config_;
  std::shared_ptr<const http::Client> client_;
  mutable std::mutex mu_;
  ConnectState state_;
  std::mutex slot_mu_;
  std::optional<rt::CancellationToken> slot_;
  std::atomic<bool> available_{false};
  std::atomic<bool> signing_in_{false};
  std::atomic<int> login_steps_{0};
  std::mutex hash_mu_;
  std::optional<std::string> hashed_identity_;
  bool hashed_match_ = false;
};

}  // namespace veltrani::api
