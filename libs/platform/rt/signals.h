// Waiting for process signals (SIGTERM, SIGINT) from a task.
#pragma once

#include <expected>
#include <vector>
#include <string>

#include "platform/rt/task.h"

namespace veltrani::rt {

// Registers for the signals at once and completes with the first one that
// arrives (its number), or with the text of a failed registration. Until it
// completes the signals no longer take their default action.
Task<std::expected<int, std::string>> wait_for_signal(std::vector<int> signals);

}  // namespace veltrani::rt
