// One running Claude Code program with everything that belongs to it: the
// child and its pipes, its MCP tool server and the calls waiting on it, the
// admission record, the stderr tail, the per-turn folder, the control state
// and what it remembers of the turn that parked it. One owner at a time
// (the turn that launched or claimed it, or the watcher of a parked
// process); it is moved, never shared, and nothing in it is locked except
// the stderr tail, which its reader task fills. Dropping it kills the
// program, stops the server and removes the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/admission.h"
#include "bridge/control_state.h"
#include "bridge/launch.h"
#include "bridge/records.h"
#include "bridge/server.h"
#include "platform/rt/child.h"
#include "platform/rt/mutex.h"
#include "platform/rt/split_channel.h"

namespace veltrani::bridge {

// The last bytes the program wrote to stderr, line by line.
struct StderrTail {
  static constexpr std::size_t kLimit = 65536;

  // With `mutex` held: appends the line and "\n", then keeps only the last
  // kLimit bytes (the cut may fall inside a line or a character).
  void append_line(std::string_view line);

  rt::AsyncMutex mutex;
  std::string bytes;
};

struct LiveProcess {
  rt::Child child;
  std::optional<rt::Sender<std::string>> stdin_tx;
  rt::LineReader stdout_lines;
  std::optional<BridgeHandle> server;
  BridgeReceiver bridge_rx;
  // The calls that passed admission's first check and wait for an answer.
  std::map<std::string, CallReply> pending_calls;
  Admission admission;
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  std::optional<TurnFiles> files;
  ControlState control;
  HeldFacts held;
  std::uint32_t turns_served = 0;
  bool bridge_open = true;
};

}  // namespace veltrani::bridge
