#include "api/connect_claude.h"

#include <utility>
#include <variant>

#include "bridge/env.h"

namespace veltrani::api {

ConnectClaude::ConnectClaude(const core::DataDir& data, ConnectClaudeConfig config)
    : bridge_(bridge::config::bridge_config(data, std::move(config.pinned_version))),
      overlay_(std::move(config.env_overlay)) {}

bridge::EnvMap ConnectClaude::probe_env() const {
  auto vars = bridge::env::process_env();
  bridge::EnvMap env = bridge::env::sanitized_env(vars, bridge_.config_dir);
  for (const auto& [name, value] : overlay_) env.insert_or_assign(name, value);
  return env;
}

rt::Task<void> ConnectClaude::refresh() {
  const bridge::EnvMap env = probe_env();
  auto install = co_await bridge::probe::check_install_in(bridge_.cli_path, bridge_.pinned_version, env);
  Probed probed{std::move(install), std::nullopt};
  const bool installed = std::holds_alternative<bridge::probe::InstallState::MeetsMinimum>(probed.install.value);
  if (installed) {
    auto auth = co_await bridge::probe::auth_status_in(bridge_.cli_path, env);
    probed.auth = std::move(auth);
  }
  const bool signed_in = probed.auth && probed.auth->has_value() && (*probed.auth)->logged_in;
  {
    std::lock_guard lock(mu_);
    last_ = std::move(probed);
    available_.store(installed && signed_in);
  }
}

std::optional<ConnectClaude::Probed> ConnectClaude::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace veltrani::api
