// A child process with up to three pipes, started with exactly the
// environment given (nothing inherited unless asked), in a chosen working
// folder. The child gets its three standard descriptors and nothing else of
// the parent's, so it holds none of the parent's connections, files or the
// pipes of children started at the same time.
//
// The process is owned by its `Child`: dropping it kills (SIGKILL) and
// reaps the process if it has not been reaped yet, so no child outlives its
// owner and none is left a zombie. `wait` and `terminate` may be raced and
// abandoned (race.h) and awaited by several tasks at once; one watcher per
// process reaps it as soon as it exits. Signals go through a process
// descriptor (pidfd), so they can never reach another process that took a
// reused pid. A Child must not outlive the Runtime whose executor started
// it (its watcher and pipes are I/O objects of that runtime).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/rt/task.h"

namespace veltrani::rt {

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  std::string program;            // a path; no search in PATH
  std::vector<std::string> args;  // after the program's own name
  // The child's whole environment as raw bytes, in this order; absent
  // inherits the parent's.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Null;
};

struct ExitStatus {
  std::optional<int> code;  // set when the process exited
  int signal = 0;           // the signal that ended it otherwise
  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// The parent's end of a child's stdout or stderr.
class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Some bytes into `into`; 0 at the end of the stream.
  Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> into);
  // Everything up to the end of the stream, keeping the first `keep` bytes
  // and reading past the rest, so that the writer never blocks.
  Task<std::expected<std::string, std::error_code>> read_to_end(std::size_t keep);
  void close();

  struct Impl;

 private:
  friend class Child;
  explicit PipeReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parent's end of a child's stdin.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  Task<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  void close();

  struct Impl;

 private:
  friend class Child;
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lines of a pipe, read through a buffer of `buffer_size` bytes. A line
// ends at "\n"; the line feed and a carriage return before it are not part
// of the line. The last line needs no line feed. Bytes are handed on as
// they are; a line longer than `max_line` is an error (EMSGSIZE).
class LineReader {
 public:
  explicit LineReader(PipeReader pipe, std::size_t buffer_size = 8192, std::size_t max_line = 64 << 20);

  // The next line; nothing at the end of the stream.
  Task<std::expected<std::optional<std::string>, std::error_code>> next_line();
  // The next line when a whole one is already read, without reading more;
  // nothing otherwise (the end of the stream included).
  std::optional<std::string> buffered_line();

 private:
  // The line from start_ to the newline at `nl` (a '\r' before it dropped),
  // moving start_ past it.
  std::string cut_line(std::size_t nl);

  PipeReader pipe_;
  std::string buffer_;     // read; handed out up to start_
  std::size_t start_ = 0;  // where the next line begins
  std::size_t chunk_;
  std::size_t max_line_;
  bool eof_ = false;
};

class Child {
 public:
  // Starts the process. A program that is not there fails with ENOENT, one
  // that cannot be run with its own error (EACCES, ENOEXEC, ...).
  static std::expected<Child, std::error_code> spawn(const Executor& ex, const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills and reaps the process unless it was reaped already.
  ~Child();

  pid_t id() const;
  // Each pipe can be taken once; nothing when it was not asked for.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // False once the process has been reaped (or the signal was refused).
  bool signal(int sig) const;
  bool kill() const;
  // The status once the process exited; nothing while it runs.
  std::optional<ExitStatus> try_wait() const;
  // Waits for the exit.
  Task<ExitStatus> wait() const;
  // SIGTERM, then SIGKILL when the process is still there after `grace`.
  Task<ExitStatus> terminate(Duration grace) const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::rt
