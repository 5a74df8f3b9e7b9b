// The Claude Code connection over the bridge's two probes: the install
// check (exactly the pinned version), then, only when it passes, the
// sign-in status. Both probes see the cleaned environment a turn gives the
// program (plus the configuration's overlay), so the connection never
// reports a sign-in that turns would not have. `available` is an atomic
// read without a lock; several refreshes may run at once and the last to
// finish leaves its result.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "api/claude_connection.h"
#include "bridge/config.h"
#include "bridge/probe.h"
#include "bridge/records.h"
#include "core/data_dir.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class ConnectClaude final : public ClaudeConnection {
 public:
  // What the last refresh found; the sign-in only when the install passed.
  struct Probed {
    bridge::probe::InstallState install;
    std::optional<std::expected<bridge::AuthStatus, bridge::BridgeError>> auth;
  };

  ConnectClaude(const core::DataDir& data, ConnectClaudeConfig config);

  rt::Task<void> refresh() override;
  bool available() const override { return available_.load(); }
  void mark_signed_out() override { available_.store(false); }

  // None before the first refresh.
  std::optional<Probed> last() const;
  const bridge::ClaudeCliConfig& bridge_config() const { return bridge_; }

 private:
  bridge::EnvMap probe_env() const;

  bridge::ClaudeCliConfig bridge_;
  bridge::EnvMap overlay_;
  std::atomic<bool> available_{false};
  mutable std::mutex mu_;
  std::optional<Probed> last_;
};

}  // namespace veltrani::api
