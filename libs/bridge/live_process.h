// One running Claude Code program with everything that belongs to it: the
// child and its pipes, its MCP tool server and the calls waiting on it, the
// admission record, the stderr tail, the per-turn folder, the control state
// and what it remembers of the turn that parked it. One owner at a time
// (the turn that launched or claimed it, or the watcher of a parked
// process); it is moved, never shared, and nothing in it is locked except
// the stderr tail, which its reader task fills. Dropping it kills the
// program, stops the server and removes the folder.
//
// The program's stdout lines and the tool server's messages reach the owner
// through one queue (`input`), in the order they arrived: two small pump
// tasks feed it, so the owner waits on one thing (plus its token and its
// nearest deadline) instead of several at once, and nothing taken from a
// pipe or a channel is ever lost to a wait that lost a race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/admission.h"
#include "bridge/control.h"
#include "bridge/control_state.h"
#include "bridge/launch.h"
#include <deque>
#include <vector>

#include "bridge/records.h"
#include "bridge/server.h"
#include "platform/rt/cancellation.h"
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
  // Fired once the reader has stopped (the pipe's end, a read error or a
  // line that is not UTF-8), or at once when there is no pipe.
  rt::CancellationToken ended;
};

// One thing the owner of a process reads next.
struct ProcessInput {
  struct Line {
    std::string text;
  };
  // Lines that were read together (the stdout pump sends what one read
  // brought in one item); `LiveProcess::unbatch` hands them out one by one.
  struct Lines {
    std::vector<std::string> texts;
  };
  // Stdout ended.
  struct StdoutEnd {};
  // Reading stdout failed (a line that is not UTF-8 counts as a failure).
  struct StdoutError {
    std::string detail;
  };
  struct Bridge {
    BridgeMsg msg;
  };
  // The tool server has no sender left.
  struct BridgeClosed {};
  std::variant<Line, Lines, StdoutEnd, StdoutError, Bridge, BridgeClosed> value;
};

// Lines and messages wait here when the owner is busy (an event send that
// waits for room); the pumps then wait in turn, and the pipe fills.
inline constexpr std::size_t kInputQueueCapacity = 64;

struct LiveProcess {
  rt::Child child;
  std::optional<rt::Sender<std::string>> stdin_tx;
  rt::Receiver<ProcessInput> input;
  std::optional<BridgeHandle> server;
  // The calls that passed admission's first check and wait for an answer.
  std::map<std::string, CallReply> pending_calls;
  Admission admission;
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  std::optional<TurnFiles> files;
  ControlState control;
  HeldFacts held;
  std::uint32_t turns_served = 0;
  bool bridge_open = true;
  // Lines of a batch taken from `input` and not handled yet: they come
  // before anything still queued, whoever reads next (a turn or the
  // watcher of the parked process).
  std::deque<std::string> backlog;

  // The next input already at hand (the backlog first, then the queue),
  // one line at a time; nothing when a wait is needed.
  std::optional<ProcessInput> next_ready();
  // One line of a batch (the rest goes to the backlog); other items as
  // they are.
  ProcessInput unbatch(ProcessInput item);

  // Queues one complete line for the program's stdin; never waits, never
  // fails (the bytes are dropped once the writer has ended).
  void write(std::string line);
  // A control line of the program; gives a context window that has just
  // become known.
  std::optional<std::uint64_t> on_control(const ControlMessage& message);
  // Asks for the context usage when the program answered initialize with
  // success and no such request is outstanding.
  void request_context_usage();
  // The stderr tail as text (invalid UTF-8 replaced).
  rt::Task<std::string> stderr_text() const;
  // The same once the reader has stopped, waiting at most `bound` for it:
  // a program that has exited may still have its last lines in the pipe.
  rt::Task<std::string> final_stderr_text(rt::Duration bound) const;

  // The orderly end: SIGTERM, 1 s, SIGKILL; "bridge closed" to every
  // waiting call; the tool server stopped; stdin closed; the stderr tail
  // logged; the folder removed. Never fails.
  static rt::Task<void> close(std::unique_ptr<LiveProcess> process);
};

namespace process {

// Starts the pumps of stdout (lines through an 8192-byte buffer) and of the
// tool server's channel into a new input queue, and the stdin writer and
// stderr reader tasks; the record that owns them.
// Without a stdin pipe every write is dropped; without a stderr pipe the
// tail stays empty.
std::unique_ptr<LiveProcess> assemble(const rt::Executor& ex, rt::Child child, std::optional<rt::PipeWriter> in,
                                      rt::PipeReader out, std::optional<rt::PipeReader> err, BridgeHandle server,
                                      BridgeReceiver bridge_rx, Admission admission, TurnFiles files,
                                      HeldFacts held);

// Whole milliseconds from `from` to now, saturating.
std::uint64_t ms_since(rt::Clock::time_point from);

}  // namespace process
}  // namespace veltrani::bridge
