/*
 * Runs child processes on an Asio executor, with their standard streams as pipes that coroutines
 * can read and write. Child::spawn sets up the streams, starts the process, opens a process
 * descriptor and launches watch_exit, which reaps the process and then cancels the `exited` token.
 * Waiting and terminating tasks sleep on that token and then read the stored status. They share
 * Child::State with the watcher through shared_ptr, so they can outlast the Child handle. Dropping
 * the handle kills and reaps the process. LineReader cuts a pipe's bytes into lines.
 */
#include "platform/rt/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

#include "platform/rt/cancellation.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

extern char** environ;

namespace veltrani::rt {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Makes a descriptor that polls readable once the process has exited, which lets the watcher await
// the exit like any other I/O. Returns -1 with errno set on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Closes what it holds unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so exactly one Fd closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// A set `code` means a normal exit, otherwise `signal` applies: code 3 gives "exit status: 3",
// signal 9 gives "signal: 9 (SIGKILL)". sigabbrev_np returns null for a number it does not know,
// and then the name is left out.
std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  const char* name = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// ---- pipes ---------------------------------------------------------------

struct PipeReader::Impl {
  Impl(const Executor& ex, int fd) : d(ex, fd) {}
  Descriptor d;
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::close() {
  // A moved-from reader has no Impl, so closing it does nothing. The read methods do not check and
  // need a live one.
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->d.close(ignored);
}

// Reports end of file as a count of 0 rather than as an error; read_to_end and LineReader rely on
// that to stop. The memory behind `into` must stay valid until the task finishes.
Task<std::expected<std::size_t, std::error_code>> PipeReader::read_some(std::span<char> into) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::size_t n = co_await impl_->d.async_read_some(asio::buffer(into.data(), into.size()), token);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return n;
}

Task<std::expected<std::string, std::error_code>> PipeReader::read_to_end(std::size_t keep) {
  std::string out;
  std::string chunk(8192, '\0');
  for (;;) {
    auto n = co_await read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // Only the first `keep` bytes are stored, but reading goes on to the end so that the child
    // does not block on a full pipe. With `keep` 10 and reads of 8 bytes, the first adds 8, the
    // second 2 and later ones nothing.
    if (out.size() < keep) out.append(chunk.data(), std::min(*n, keep - out.size()));
  }
}

struct PipeWriter::Impl {
  Impl(const Executor& ex, int fd) : d(ex, fd) {}
  Descriptor d;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->d.close(ignored);
}

// Completes once all bytes are written or an error occurs. It takes a view, so the caller must
// keep the bytes alive until the task finishes.
Task<std::expected<void, std::error_code>> PipeWriter::write_all(std::string_view bytes) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(impl_->d, asio::buffer(bytes.data(), bytes.size()), token);
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return std::expected<void, std::error_code>{};
}

LineReader::LineReader(PipeReader pipe, std::size_t buffer_size, std::size_t max_line)
    : pipe_(std::move(pipe)), chunk_(buffer_size ? buffer_size : 1), max_line_(max_line) {}

// Yields the next line without its ending, or an empty optional once the input is used up. Bytes
// after the last newline count as a final line and are returned as they are, including a trailing
// '\r'.
Task<std::expected<std::optional<std::string>, std::error_code>> LineReader::next_line() {
  // Lines are cut from `start_` on; the consumed front is dropped only
  // before a read, so a chunk of many short lines costs one move, not one
  // per line.
  std::size_t scanned = start_;
  for (;;) {
    auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) co_return std::optional<std::string>(cut_line(nl));
    if (eof_) {
      if (start_ == buffer_.size()) co_return std::optional<std::string>();
      std::string rest = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      co_return std::optional<std::string>(std::move(rest));
    }
    // Tested only while the line is unfinished, before reading more. This bounds the buffer at
    // `max_line_` plus one chunk, and a line completed by the latest read is still returned even
    // if it is longer than the limit.
    if (buffer_.size() - start_ > max_line_) co_return std::unexpected(errno_code(EMSGSIZE));
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // The bytes before this point hold no newline, so the next search starts at the new ones and a
    // long line is not rescanned after each read.
    scanned = buffer_.size();
    buffer_.resize(scanned + chunk_);
    auto n = co_await pipe_.read_some(std::span<char>(buffer_.data() + scanned, chunk_));
    // Trims the buffer to what actually arrived. It comes before the error check so that a failed
    // read leaves no filler bytes behind the unfinished line.
    buffer_.resize(scanned + (n ? *n : 0));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
  }
}

// Takes a line that is already complete in the buffer, without reading from the pipe. Nullopt
// means only that no full line is buffered, not that the input has ended.
std::optional<std::string> LineReader::buffered_line() {
  auto nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) return std::nullopt;
  return cut_line(nl);
}

std::string LineReader::cut_line(std::size_t nl) {
  // Strips the '\r' of a "\r\n" ending. For "ab\r\ncd" with `start_` 0, `nl` is 3, `end` is 2, the
  // line is "ab" and `start_` moves to 4. The `nl > start_` test keeps an empty line from looking
  // at a byte before its own start.
  std::size_t end = nl > start_ && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
  std::string line(buffer_.data() + start_, end - start_);
  start_ = nl + 1;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return line;
}

// ---- the process ---------------------------------------------------------

struct Child::State {
  State(const Executor& ex, pid_t p, int pidfd) : pid(p), watch(ex, pidfd) {}

  // The exit status, reaping the process when it has exited (or, with
  // `block`, once it has).
  std::optional<ExitStatus> reap(bool block) {
    std::lock_guard lock(mu);
    // Once stored, the status is final: later calls return it and do not wait on a pid that the
    // system may have given to another process.
    if (status) return status;
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    int r;
    // By pid, not by the process descriptor: Asio makes that non-blocking,
    // and a blocking wait on it would fail at once. The pid cannot be
    // reused before this reaps it.
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, waitid succeeds even when the process is still running and leaves si_pid at 0,
    // which is why `info` starts zeroed.
    if (r < 0 || info.si_pid == 0) return std::nullopt;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
      s.code = info.si_status;
    } else {
      // WEXITED reports only ended processes, so anything but CLD_EXITED is death by a signal,
      // with or without a core dump, and si_status holds its number.
      s.signal = info.si_status;
    }
    status = s;
    return status;
  }

  // Returns false once the process has been reaped. Holding `mu` keeps a reap from slipping in
  // between the check and the signal.
  bool send(int sig) {
    std::lock_guard lock(mu);
    if (status) return false;
    return pidfd_send_signal(watch.native_handle(), sig) == 0;
  }

  std::optional<ExitStatus> current() {
    std::lock_guard lock(mu);
    return status;
  }

  std::mutex mu;
  const pid_t pid;
  std::optional<ExitStatus> status;  // guarded by `mu`
  // Serves as a one-time event: watch_exit cancels it after `status` is set, which wakes current
  // waiters and lets later ones through at once.
  CancellationToken exited;
  Descriptor watch;  // the process descriptor; used by the watcher only
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
};

namespace {

// One per process: reaps it once its descriptor says it ended, then wakes
// every waiter.
Task<void> watch_exit(std::shared_ptr<Child::State> s) {
  for (;;) {
    // Comes before the wait, so a process that has already ended, or that try_wait() or release()
    // has reaped, is noticed without another wait.
    if (s->reap(false)) break;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await s->watch.async_wait(Descriptor::wait_read, token);
    if (ec == asio::error::operation_aborted) co_return;
    // The pause keeps a persistent wait error from spinning the loop; the process is then polled
    // about every 50 ms.
    if (ec) co_await sleep_for(std::chrono::milliseconds(50));
  }
  s->exited.cancel();
}

Task<ExitStatus> wait_state(std::shared_ptr<Child::State> s) {
  co_await s->exited.cancelled();
  // The dereference relies on watch_exit firing `exited` only after a reap has stored the status.
  co_return *s->current();
}

// Asks with SIGTERM, allows `grace` for the exit, then sends SIGKILL. If the first signal cannot
// be sent, for example because the process is already reaped, it goes straight to waiting. Either
// way it returns the real exit status, which may show a normal exit.
Task<ExitStatus> terminate_state(std::shared_ptr<Child::State> s, Duration grace) {
  if (s->send(SIGTERM)) {
    auto ended = co_await with_timeout(s->exited.cancelled(), grace);
    if (!ended) s->send(SIGKILL);
  }
  co_await s->exited.cancelled();
  co_return *s->current();
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const Executor& ex, const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // Destroys the spawn attributes and file actions on each return path, including the early error
  // ones.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // The child starts with no blocked signals and every signal at its
  // default action, whatever the parent ignores (SIGPIPE, say).
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Fd parent_ends[3];
  Fd child_ends[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  // The index is the descriptor number in the child: 0 stdin, 1 stdout, 2 stderr. A mode other
  // than Null or Pipe adds no action, so the child inherits the parent's stream.
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::Null) {
      ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[target] == Stdio::Pipe) {
      int p[2];
      // Close-on-exec covers both original ends; the copy that dup2 makes at `target` does not
      // carry the flag and survives the exec.
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
      Fd read_end(p[0]), write_end(p[1]);
      parent_ends[target] = target == 0 ? std::move(write_end) : std::move(read_end);
      child_ends[target] = target == 0 ? std::move(read_end) : std::move(write_end);
      ::posix_spawn_file_actions_adddup2(&actions, child_ends[target].fd, target);
    }
  }
  // File actions run in the order they were added: streams first, then the directory change, then
  // the closing of descriptors from 3 up, which would otherwise close the pipe ends before dup2
  // copies them. A relative program path is resolved in the new directory.
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // Close-on-exec is not enough: a library may open a descriptor without it
  // (Asio accepts connections with plain accept()), and another thread may
  // spawn between an open and the flag being set. A child keeping the
  // learner's connection or a bearer-carrying socket open for as long as it
  // runs must not happen, so the child keeps only its three.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `argv_text` is complete, because growing the vector could move
  // the strings. The same holds for `env_text` below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // Without `command.env` the child inherits the parent's environment. When given, it replaces
  // that environment entirely, so an empty one leaves the child with no variables.
  char** env = environ;
  if (command.env) {
    env_text.reserve(command.env->size());
    for (const auto& [name, value] : *command.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), env);
  // The parent must drop its copies of the child's ends. While it held the write end of stdout,
  // say, reading that pipe would never reach end of file.
  for (auto& fd : child_ends) fd.reset();
  // posix_spawn returns the error number itself instead of setting errno. The parent's pipe ends
  // close with their Fd objects.
  if (rc != 0) return std::unexpected(errno_code(rc));

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Saved first because the kill and waitpid calls that clean up the unwatched child may
    // overwrite errno.
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(errno_code(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto state = std::make_shared<State>(ex, pid, pidfd);
  if (command.in == Stdio::Pipe) {
    state->in.emplace(PipeWriter(std::make_unique<PipeWriter::Impl>(ex, parent_ends[0].release())));
  }
  if (command.out == Stdio::Pipe) {
    state->out.emplace(PipeReader(std::make_unique<PipeReader::Impl>(ex, parent_ends[1].release())));
  }
  if (command.err == Stdio::Pipe) {
    state->err.emplace(PipeReader(std::make_unique<PipeReader::Impl>(ex, parent_ends[2].release())));
  }
  // The watcher holds its own reference, so the state lives until the exit is seen even if the
  // Child is gone.
  rt::spawn(ex, watch_exit(state));
  return Child(std::move(state));
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process this handle owned so far is killed and reaped before the new one is taken over.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() { release(); }

// Blocks the calling thread until the process is reaped; SIGKILL goes first so that this wait does
// not depend on the child choosing to exit. Tasks already waiting hold the state themselves and
// still get the status through the watcher.
void Child::release() {
  if (!state_) return;
  state_->send(SIGKILL);
  state_->reap(true);
  // Pipes nobody took close with their owner's record.
  state_->in.reset();
  state_->out.reset();
  state_->err.reset();
  state_.reset();
}

pid_t Child::id() const { return state_->pid; }

// Moves the pipe out to the caller, so a second call gives nullopt, as does a stream that was not
// set to Pipe. A pipe that was taken is no longer closed by release().
std::optional<PipeWriter> Child::take_stdin() { return std::exchange(state_->in, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(state_->out, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(state_->err, std::nullopt); }

bool Child::signal(int sig) const { return state_->send(sig); }
bool Child::kill() const { return state_->send(SIGKILL); }
// Reaps the process itself if it has ended, so the answer does not depend on the watcher having
// run.
std::optional<ExitStatus> Child::try_wait() const { return state_->reap(false); }
// The task gets its own reference to the state and does not need this Child to stay alive.
Task<ExitStatus> Child::wait() const { return wait_state(state_); }
Task<ExitStatus> Child::terminate(Duration grace) const { return terminate_state(state_, grace); }

}  // namespace veltrani::rt
