// The bridge's settings: where the program is, which version it must
// report, its private configuration folder, the MCP server's name, and the
// time and size limits of a turn and of parked processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/data_dir.h"

namespace veltrani::bridge {

class ProcessRegistry;

struct ClaudeCliConfig {
  std::filesystem::path cli_path;
  std::string pinned_version;
  std::optional<std::filesystem::path> config_dir;
  std::string mcp_server_name = "veltrani";
  std::chrono::milliseconds batch_timeout{30'000};
  std::chrono::milliseconds init_timeout{5'000};
  std::size_t max_parked = 4;
  std::chrono::milliseconds park_idle_timeout{600'000};
  // Absent: the process-wide registry.
  std::shared_ptr<ProcessRegistry> registry;
  // Set on the program's cleaned environment (and so part of a turn's
  // fingerprint); empty outside tests, which point the program at a
  // loopback stand-in through it.
  std::map<std::string, std::string> env_overlay;
};

namespace config {

// The configuration of a bridge turn for a data folder: the program "claude"
// in its "cli" folder, its "claude-config" folder, and the fixed limits.
ClaudeCliConfig bridge_config(const core::DataDir& data, std::string pinned_version);

}  // namespace config
}  // namespace veltrani::bridge
