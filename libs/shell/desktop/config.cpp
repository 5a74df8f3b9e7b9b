/*
 * Supplies the updater's settings and the command permissions. The list of command names is the
 * source for the rest: the manifest derives an allow and a deny id from each name, and
 * known_commands adds the host operations. grants_of goes the other way, turning a capability's
 * permission ids back into command names and pairing them with windows and origins for the host's
 * table.
 */
#include "shell/desktop/config.h"

#include <algorithm>

#ifndef VELTRANI_RELEASE_HOST
#define VELTRANI_RELEASE_HOST "releases.veltrani.invalid"
#endif
#ifndef VELTRANI_UPDATER_PUBKEY
// A placeholder until the release key is set at build time: it decodes to
// a comment line and a key line of the expected shape and signs nothing.
#define VELTRANI_UPDATER_PUBKEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQ=="
#endif

namespace veltrani::shell::config {

UpdaterSettings updater_settings() {
  UpdaterSettings s;
  // The scheme and the path are fixed here, so VELTRANI_RELEASE_HOST takes a bare host, with a
  // port if need be.
  s.endpoints.push_back(std::string("https://") + VELTRANI_RELEASE_HOST + "/releases/latest.json");
  s.pubkey = VELTRANI_UPDATER_PUBKEY;
  return s;
}

const std::vector<std::string>& window_commands() {
  static const std::vector<std::string> commands{
      "open_attachment", "open_logs_folder", "remote_connect", "remote_disconnect", "remote_save",
      "remote_status",   "remote_test",      "set_zoom",       "update_check",      "update_download",
      "update_install",  "verify_report",    "widen_window"};
  return commands;
}

const std::vector<PermissionDef>& permission_manifest() {
  // Filled on the first call and kept, so the references handed out stay valid. Command n has its
  // allow entry at 2n and its deny entry at 2n+1: "remote_disconnect", at 3, has 6 and 7.
  static const std::vector<PermissionDef> manifest = [] {
    std::vector<PermissionDef> out;
    for (const auto& command : window_commands()) {
      std::string dashed = command;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      out.push_back({"allow-" + dashed, command, true});
      out.push_back({"deny-" + dashed, command, false});
    }
    return out;
  }();
  return manifest;
}

std::vector<std::string> known_commands() {
  std::vector<std::string> out = window_commands();
  out.emplace_back(kOpenUrl);
  out.emplace_back(kOpenDialog);
  return out;
}

Capability verify_capability() {
  return Capability{"verify", {"verify-*"}, {}, {Permission{"allow-verify-report", {}}}};
}

std::expected<std::vector<webview::Grant>, std::string> grants_of(const Capability& capability) {
  std::vector<std::string> commands;
  std::vector<std::string> scopes;
  for (const auto& p : capability.permissions) {
    if (p.id == "core:default") continue;  // the host's own events and window basics need no grant here
    if (p.id == "dialog:allow-open") {
      commands.emplace_back(kOpenDialog);
      continue;
    }
    if (p.id == "opener:allow-open-url") {
      commands.emplace_back(kOpenUrl);
      scopes.insert(scopes.end(), p.allow_urls.begin(), p.allow_urls.end());
      continue;
    }
    const auto& manifest = permission_manifest();
    auto it = std::find_if(manifest.begin(), manifest.end(), [&](const PermissionDef& d) { return d.id == p.id; });
    if (it == manifest.end()) return std::unexpected("unknown permission " + p.id);
    // A deny entry is a known id that adds nothing; it doesn't take back a command that an allow
    // entry of the same capability added.
    if (it->allow) commands.push_back(it->command);
  }
  std::vector<std::string> origins;
  if (capability.remote_urls.empty()) {
    origins.emplace_back(kLocalOrigin);
  } else {
    for (const auto& url : capability.remote_urls) {
      auto origin = webview::origin_of(url);
      // Opaque origins are written "null" whatever page they belong to, so a grant for one would
      // name no particular page.
      if (!origin || *origin == "null") return std::unexpected("not an origin: " + url);
      origins.push_back(*origin);
    }
  }
  std::vector<webview::Grant> out;
  // One grant for each pair of window and origin, all with the same commands and scopes: two
  // windows and three origins make six, and no windows make an empty, successful answer.
  for (const auto& window : capability.windows) {
    for (const auto& origin : origins) out.push_back({capability.identifier, window, origin, commands, scopes});
  }
  return out;
}

}  // namespace veltrani::shell::config
