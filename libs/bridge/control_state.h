// The control side of one running program: the pending initialize and
// context-usage requests, the first user message held back until the
// initialize answer, the context window once known, and the request
// counter. It belongs to the process record, so a reused process goes on
// counting where it stopped. Move-only, like the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/task.h"

namespace veltrani::bridge {

struct ControlState {
  ControlState() = default;
  ControlState(ControlState&&) noexcept = default;
  ControlState& operator=(ControlState&&) noexcept = default;
  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  // The id of the next request of `kind`: the counter goes up first.
  std::string next_request_id(std::string_view kind);

  std::optional<std::uint64_t> context_window;
  std::optional<std::string> init_request_id;
  std::optional<std::string> queued_line;
  std::optional<std::string> context_request_id;
  std::optional<rt::Clock::time_point> init_deadline;
  std::uint64_t request_counter = 0;
  bool initialized = false;
};

}  // namespace veltrani::bridge
