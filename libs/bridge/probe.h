// Two short checks of the installed Claude Code program, each a child
// process bounded at 5 seconds and killed when it runs longer: whether the
// program at a path reports exactly the pinned version (`check_install`),
// and whether it is signed in, and how (`auth_status`). Neither changes
// anything. Both run the program with the cleaned environment a turn gives
// it, so that a credential in the core's own environment cannot make the
// program look signed in while every turn would fail.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/error.h"
#include "bridge/records.h"
#include "platform/rt/task.h"

namespace veltrani::bridge {

// The program's sign-in state, from its auth-status JSON.
struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> login_expires_at;
  std::optional<std::string> subscription_type;
  bool operator==(const AuthStatus&) const = default;
};

namespace probe {

inline constexpr std::chrono::seconds kProbeTimeout{5};

struct InstallState {
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  // Another version than the pinned one, older or newer.
  struct UpdateRequired {
    std::string found;
    bool operator==(const UpdateRequired&) const = default;
  };
  struct VersionUnchecked {
    std::string detail;
    bool operator==(const VersionUnchecked&) const = default;
  };
  // Exactly the pinned version (despite the name, not a lower bound).
  struct MeetsMinimum {
    std::string version;
    bool operator==(const MeetsMinimum&) const = default;
  };
  std::variant<NotFound, UpdateRequired, VersionUnchecked, MeetsMinimum> value;
  bool operator==(const InstallState&) const = default;
};

// With the cleaned process environment (no configuration folder).
rt::Task<InstallState> check_install(std::filesystem::path cli_path, std::string pinned_version);
// With `env` as the program's whole environment (a turn's fingerprint's).
rt::Task<InstallState> check_install_in(std::filesystem::path cli_path, std::string pinned_version, EnvMap env);

// With the cleaned process environment and CLAUDE_CONFIG_DIR set to
// `config_dir` when given.
rt::Task<std::expected<AuthStatus, BridgeError>> auth_status(std::filesystem::path cli_path,
                                                             std::optional<std::filesystem::path> config_dir);
rt::Task<std::expected<AuthStatus, BridgeError>> auth_status_in(std::filesystem::path cli_path, EnvMap env);

// One JSON object: "loggedIn" required, three optional texts (null counts
// as absent), other keys ignored, a repeated key refused.
std::expected<AuthStatus, BridgeError> parse_auth_status(std::string_view bytes);

}  // namespace probe
}  // namespace veltrani::bridge
