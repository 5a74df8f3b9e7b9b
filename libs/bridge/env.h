// The environment the Claude Code program runs with: the core's own, less
// every variable that would make it use other credentials or another
// provider than its own sign-in (and the core's own secrets), plus its
// configuration folder and two forced settings. Names and values are raw
// bytes; the map iterates in byte order. Computed once per turn (it is part
// of the turn's fingerprint), and used as well by the install and sign-in
// probes, so that they judge the program as a turn will run it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/records.h"

namespace veltrani::bridge::env {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The current process environment, in its order.
Vars process_env();

// A later pair with the same name replaces an earlier one. Removal rules
// apply to names that are valid UTF-8 only.
EnvMap sanitized_env(std::span<const std::pair<std::string, std::string>> vars,
                     const std::optional<std::filesystem::path>& config_dir);

}  // namespace veltrani::bridge::env
