/*
 * Derives a turn's settings from the data folder, leaving limits, registry, server name and
 * overlay at their defaults.
 */
#include "bridge/config.h"

namespace veltrani::bridge::config {

ClaudeCliConfig bridge_config(const core::DataDir& data, std::string pinned_version) {
  ClaudeCliConfig c;
  c.cli_path = data.root() / "cli" / "claude";
  c.pinned_version = std::move(pinned_version);
  c.config_dir = data.claude_config_dir();
  return c;
}

}  // namespace veltrani::bridge::config
