// What a launch of the Claude Code program needs besides the running
// process: the per-turn folder with the MCP configuration and the system
// prompt (`prepare`), and the exact argument list (`build_args`). The
// bearer token and the prompt travel only in files of a private folder,
// never on the command line, where every local user could read them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config.h"
#include "core/io_error.h"
#include "core/secret.h"
#include "engine/model.h"

namespace veltrani::bridge {

// A private folder, removed with all it holds when its owner goes.
class TurnDir {
 public:
  explicit TurnDir(std::filesystem::path path) : path_(std::move(path)) {}
  TurnDir(TurnDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TurnDir& operator=(TurnDir&& other) noexcept;
  TurnDir(const TurnDir&) = delete;
  TurnDir& operator=(const TurnDir&) = delete;
  ~TurnDir() { remove(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// The per-turn folder "veltrani-turn-XXXXXX" (0700) in the temporary
// folder: "mcp.json", "system-prompt.txt" when the turn has a system
// prompt, and the working folder "cwd". Gone once the value is dropped.
struct TurnFiles {
  TurnDir dir;
  std::filesystem::path mcp_config;
  std::optional<std::filesystem::path> system_prompt;
  std::filesystem::path cwd;
};

namespace launch {

// The effort word of a thinking level: "medium" without one, "low" for
// off, minimal and low, the level's own word above.
std::string effort_word(std::optional<engine::ThinkingLevel> level);

// The MCP configuration document, compact: the server `mcp_server_name`
// at "http://127.0.0.1:{port}/mcp" with the bearer header, and a tool-call
// time limit of 30 minutes so that a call held across turns is not given up.
std::string mcp_config_json(const ClaudeCliConfig& config, std::uint16_t port, const core::Secret& token);

// The first failing step's error; nothing is left on disk then.
std::expected<TurnFiles, core::IoError> prepare(const ClaudeCliConfig& config, std::uint16_t port,
                                                const core::Secret& token,
                                                const std::optional<std::string>& system_prompt);

std::vector<std::string> build_args(const ClaudeCliConfig& config, const TurnFiles& files,
                                    const std::vector<std::string>& allowed_tools, std::string_view model,
                                    std::optional<engine::ThinkingLevel> thinking);

}  // namespace launch
}  // namespace veltrani::bridge
