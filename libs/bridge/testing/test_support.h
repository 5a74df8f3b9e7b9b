// Helpers the bridge's tests share: a scratch data folder with the program
// at "cli/claude", and the real program when npm has installed it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bridge/env.h"
#include "core/json.h"

namespace veltrani::bridge::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "bridge-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data()) ? fs::path(templ) : fs::path();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A data folder whose "cli/claude" is a link to `program`.
inline fs::path install_program(const fs::path& data, const fs::path& program) {
  fs::create_directories(data / "cli");
  fs::create_directories(data / "claude-config");
  fs::create_symlink(program, data / "cli" / "claude");
  return data / "cli" / "claude";
}

// Writes the fake program's scenario and gives the environment that names it.
inline EnvMap fake_env(const fs::path& scenario_file, const core::Json& scenario,
                       const std::optional<fs::path>& config_dir = std::nullopt) {
  std::ofstream(scenario_file) << scenario.dump();
  auto vars = env::process_env();
  vars.emplace_back("VELTRANI_FAKE_CLI_SCENARIO", scenario_file.string());
  return env::sanitized_env(vars, config_dir);
}

// The native program npm installed beside tests/claude_cli, or nothing. In
// CI its absence is a failure: the tests that need it must run there.
inline std::optional<fs::path> real_program() {
  fs::path p = fs::path(VELTRANI_CLAUDE_CLI_DIR) / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
  if (fs::is_regular_file(p)) return p;
  return std::nullopt;
}
inline bool in_ci() {
  const char* ci = ::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A temporary home and the switch that keeps the program off the network.
inline EnvMap offline_env(const fs::path& home, const std::optional<fs::path>& config_dir) {
  env::Vars vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                    {"HOME", home.string()},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    // Kept from the test's own environment only to show that it goes.
                    {"ANTHROPIC_API_KEY", "sk-not-a-key"}};
  return env::sanitized_env(vars, config_dir);
}

}  // namespace veltrani::bridge::testing

// Skips outside CI, fails in CI, when the real program is not installed.
#define VELTRANI_REQUIRE_REAL_PROGRAM(var)                                                              \
  auto var = ::veltrani::bridge::testing::real_program();                                               \
  if (!var) {                                                                                           \
    if (::veltrani::bridge::testing::in_ci()) FAIL() << "the Claude Code program is not installed "    \
                                                        "(scripts/install-deps runs npm ci in tests/claude_cli)"; \
    GTEST_SKIP() << "the Claude Code program is not installed (run scripts/install-deps)";             \
  }
