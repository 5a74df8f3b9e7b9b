/*
 * Builds the child program's environment in two steps: the process's variables are copied into
 * name and value pairs, then filtered by exact name and by prefix into a map, where the fixed
 * settings are written last.
 */
#include "bridge/env.h"

#include <array>
#include <string_view>

#include "core/utf8.h"

extern char** environ;

namespace veltrani::bridge::env {

namespace {

constexpr std::array<std::string_view, 10> kRemoved = {
    "ANTHROPIC_API_KEY",       "ANTHROPIC_API_URL",         "ANTHROPIC_BASE_URL",      "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_CUSTOM_HEADERS", "ANTHROPIC_DEFAULT_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN", "AWS_BEARER_TOKEN_BEDROCK",
    // The core's own credentials are not the program's business.
    "VELTRANI_CUSTOM_API_KEY", "GITHUB_TOKEN",
};
constexpr std::array<std::string_view, 3> kRemovedPrefixes = {"CLAUDE_CODE_USE_", "ANTHROPIC_BEDROCK_",
                                                              "ANTHROPIC_VERTEX_"};

// Compares bytes, so case counts. The bare prefix CLAUDE_CODE_USE_ matches as well as a longer
// name.
bool removed(std::string_view name) {
  if (!core::utf8::is_valid(name)) return false;
  for (auto exact : kRemoved) {
    if (name == exact) return true;
  }
  for (auto prefix : kRemovedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Vars process_env() {
  Vars out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=': A=b=c gives the name A and the value b=c. An entry without '=' is
    // skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvMap sanitized_env(std::span<const std::pair<std::string, std::string>> vars,
                     const std::optional<std::filesystem::path>& config_dir) {
  EnvMap out;
  for (const auto& [name, value] : vars) {
    if (removed(name)) continue;
    out.insert_or_assign(name, value);
  }
  // Set after the loop, so it replaces an inherited value; without config_dir an inherited one
  // passes through.
  if (config_dir) out.insert_or_assign("CLAUDE_CONFIG_DIR", config_dir->string());
  out.insert_or_assign("DISABLE_AUTOUPDATER", "1");
  out.insert_or_assign("MCP_TOOL_TIMEOUT", "1800000");
  return out;
}

}  // namespace veltrani::bridge::env
