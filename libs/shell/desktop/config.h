// The desktop program's own settings: identity and version, the updater's
// build settings, and the command permissions (which window may call which
// of the thirteen window commands, and which of the host's operations).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/permissions.h"

namespace veltrani::shell::config {

inline constexpr std::string_view kProductName = "Veltrani";
inline constexpr std::string_view kVersion = "1.0.1";
inline constexpr std::string_view kIdentifier = "io.veltrani.app";
// Pages the program serves itself (the verification pages).
inline constexpr std::string_view kLocalOrigin = "velverify://localhost";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string windows_install_mode = "passive";
};
// From the build settings VELTRANI_RELEASE_HOST and VELTRANI_UPDATER_PUBKEY.
UpdaterSettings updater_settings();

// The thirteen window commands, in the order of their permission ids.
const std::vector<std::string>& window_commands();

struct PermissionDef {
  std::string id;       // "allow-set-zoom"
  std::string command;  // "set_zoom"
  bool allow = true;
};
// "allow-" and "deny-" for each command, "_" written "-".
const std::vector<PermissionDef>& permission_manifest();

// The host operations a grant can name.
inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kOpenDialog = "plugin:dialog|open";
// Everything the bridge knows by name: the commands and the host operations.
std::vector<std::string> known_commands();

struct Permission {
  std::string id;
  std::vector<std::string> allow_urls;  // the URL scope, for the opener
};

// A set of permissions for windows by label, for pages of the listed
// origins.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> remote_urls;  // empty: the program's own pages
  std::vector<Permission> permissions;
};

// The compiled-in grant: "verify_report" to every window labelled
// "verify-*", for the program's own pages.
Capability verify_capability();

// What the host's permission table holds for a capability; an unknown
// permission id is an error.
std::expected<std::vector<webview::Grant>, std::string> grants_of(const Capability& capability);

}  // namespace veltrani::shell::config
