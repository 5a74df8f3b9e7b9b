/*
 * Drives `Child` with real programs such as sh, cat, env and ls, covering start-up, environment,
 * pipes, line reading, signals and clean-up. A command is built by `sh` or by hand, spawned on a
 * `Runtime` local to the test and followed from the test thread with `block_on`. Where output and
 * status are enough, `run` does the whole round; elsewhere the pipes are moved out of the child
 * into small coroutines. The last test compares process-wide counts, so nothing else in the
 * process may start children or open descriptors meanwhile.
 */
#include "platform/rt/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only stdout is set here: stdin and stderr keep the null default, and the absent `env` lets the
// script inherit the parent's environment.
Command sh(std::string script, Stdio out = Stdio::Pipe) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.out = out;
  return c;
}

struct Run {
  std::string out;
  ExitStatus status;
};

// Takes the child by value, so the coroutine frame owns the process until it is reaped. Stdout
// must be piped, as `out` is dereferenced unchecked. Reading comes before waiting: a child with
// more output than the pipe holds would block on its write and never exit.
Task<Run> run_to_end(Child child) {
  auto out = child.take_stdout();
  auto text = co_await out->read_to_end(1 << 20);
  auto status = co_await child.wait();
  co_return Run{text.value_or("<read failed>"), status};
}

Run run(Runtime& rt, const Command& c) {
  auto child = Child::spawn(rt.executor(), c);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  // ASSERT_* needs a void function, so a failed spawn returns an empty `Run`, whose status has no
  // code and is no success.
  if (!child) return {};
  return rt.block_on(run_to_end(std::move(*child)));
}

// The iterator's own descriptor is counted too, which cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True for a running child as well as a zombie: with WNOHANG the call returns 0 even if none has
// exited, and fails with ECHILD when there are none. WNOWAIT leaves a zombie unreaped, so asking
// changes nothing.
bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Child, RunsWithExactlyTheGivenEnvironmentAndFolder) {
  Runtime rt{2, 1};
  auto r = run(rt, sh("printf '%s|' \"$A\" \"$PWD\"; echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.status, (ExitStatus{3, 0}));
  EXPECT_EQ(r.status.to_string(), "exit status: 3");
  EXPECT_FALSE(r.status.success());

  Command env;
  env.program = "/usr/bin/env";
  // B before A shows that the order is kept, "x=y" that a value may hold an equals sign, and the
  // last name that bytes which are not UTF-8 pass through.
  env.env = std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "x=y"}, {"\xff\xfeN", "raw"}};
  env.cwd = fs::temp_directory_path();
  EXPECT_EQ(run(rt, env).out, "B=2\nA=x=y\n\xff\xfeN=raw\n");

  Command pwd;
  pwd.program = "/bin/pwd";
  // Present but empty, unlike an absent `env`: the child gets no variables, so pwd cannot take the
  // folder from an inherited PWD.
  pwd.env = std::vector<std::pair<std::string, std::string>>{};
  pwd.cwd = fs::temp_directory_path();
  auto r2 = run(rt, pwd);
  EXPECT_EQ(r2.out, fs::temp_directory_path().string() + "\n");
  EXPECT_TRUE(r2.status.success());
}

TEST(Child, ReportsAProgramThatCannotStart) {
  Runtime rt{1, 1};
  Command missing;
  missing.program = "/nonexistent/program";
  auto m = Child::spawn(rt.executor(), missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), std::errc::no_such_file_or_directory);

  auto dir = fs::temp_directory_path() / ("child-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The file is created without an execute bit, hence the permission error below. The temporary
  // stream closes it at the end of this statement.
  std::ofstream(dir / "plain") << "not a program";
  Command plain;
  plain.program = (dir / "plain").string();
  auto p = Child::spawn(rt.executor(), plain);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), std::errc::permission_denied);
  Command folder;
  folder.program = "/bin/sh";
  // The program itself exists, so the failure can only come from the folder.
  folder.cwd = dir / "missing";
  EXPECT_FALSE(Child::spawn(rt.executor(), folder));
  fs::remove_all(dir);
}

TEST(Child, FeedsStdinAndReadsLines) {
  Runtime rt{2, 1};
  Command cat;
  cat.program = "/bin/cat";
  cat.in = Stdio::Pipe;
  auto child = Child::spawn(rt.executor(), cat);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdout());
  auto body = [](PipeWriter in, PipeReader out) -> Task<std::vector<std::string>> {
    co_await in.write_all("a\r\nb\n\nx\ry\nlast");
    // Ends cat's input, so that it exits and its output ends. With the pipe left open, the reader
    // would wait forever for the rest of "last".
    in.close();
    // One byte at a time: a line must survive being cut anywhere.
    LineReader lines(std::move(out), 1);
    std::vector<std::string> got;
    for (;;) {
      auto line = co_await lines.next_line();
      // A read error stops the loop like the end of the stream does, and would show up as missing
      // lines in the comparison.
      if (!line || !*line) break;
      got.push_back(**line);
    }
    co_return got;
  };
  auto got = rt.block_on(body(std::move(*in), std::move(*out)));
  // Only a carriage return right before the line feed is dropped: "a\r\n" gives "a", while "x\ry"
  // keeps its own. The empty line counts as a line.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "x\ry", "last"}));
  EXPECT_TRUE(rt.block_on(child->wait()).success());
}

TEST(Child, LinesAlreadyReadAreHandedOutWithoutAnotherRead) {
  Runtime rt{2, 1};
  // One write: the first read brings every byte.
  auto child = Child::spawn(rt.executor(), sh("printf 'a\\nb\\r\\nc'"));
  ASSERT_TRUE(child);
  auto body = [](PipeReader out) -> Task<std::vector<std::string>> {
    LineReader lines(std::move(out));
    std::vector<std::string> got;
    auto first = co_await lines.next_line();
    got.push_back(first && *first ? **first : "?");
    got.push_back(lines.buffered_line().value_or("?"));
    // "c" has no line feed yet: only a read can tell that it is the last.
    got.push_back(lines.buffered_line().value_or("none"));
    auto last = co_await lines.next_line();
    got.push_back(last && *last ? **last : "?");
    // A value holding nothing is the end of the stream; an error would give "?".
    auto end = co_await lines.next_line();
    got.push_back(end && !*end ? "end" : "?");
    co_return got;
  };
  EXPECT_EQ(rt.block_on(body(std::move(*child->take_stdout()))),
            (std::vector<std::string>{"a", "b", "none", "c", "end"}));
}

TEST(Child, ALineOverTheLimitIsAnError) {
  Runtime rt{2, 1};
  // The format pads 0 to 100 digits, twice the limit of 50 set below, while "short" has 5 bytes
  // and passes.
  auto child = Child::spawn(rt.executor(), sh("printf 'short\\n%0100d\\n' 0"));
  ASSERT_TRUE(child);
  auto body = [](PipeReader out) -> Task<std::vector<bool>> {
    LineReader lines(std::move(out), 16, 50);
    auto first = co_await lines.next_line();
    auto second = co_await lines.next_line();
    // The second flag is false only for the expected error; `error()` is reached only when there
    // is no value.
    co_return std::vector<bool>{first.has_value(), second.has_value() || second.error() != std::errc::message_size};
  };
  EXPECT_EQ(rt.block_on(body(std::move(*child->take_stdout()))), (std::vector<bool>{true, false}));
}

TEST(Child, TerminateEscalatesWhenSigtermIsIgnored) {
  Runtime rt{2, 1};
  // "ready" tells that the trap is set; exec keeps the ignored SIGTERM.
  auto child = Child::spawn(rt.executor(), sh("trap '' TERM; echo ready; exec sleep 30"));
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  auto ready = [](PipeReader& out) -> Task<std::string> {
    LineReader lines(std::move(out));
    auto line = co_await lines.next_line();
    co_return line && *line ? **line : std::string();
  };
  ASSERT_EQ(rt.block_on(ready(*out)), "ready");
  auto started = std::chrono::steady_clock::now();
  auto status = rt.block_on(child->terminate(300ms));
  // The full grace must pass before SIGKILL, since SIGTERM has no effect here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(status, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_EQ(status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(child->signal(SIGTERM));  // reaped: nothing to signal

  // A process that honours SIGTERM ends with it, without waiting out the grace.
  auto polite = Child::spawn(rt.executor(), sh("exec sleep 30", Stdio::Null));
  ASSERT_TRUE(polite);
  // SIGTERM in the status rules out the escalation, which would have left SIGKILL.
  EXPECT_EQ(rt.block_on(polite->terminate(30s)), (ExitStatus{std::nullopt, SIGTERM}));
}

TEST(Child, WaitsMayBeAbandonedAndRepeated) {
  Runtime rt{2, 1};
  auto child = Child::spawn(rt.executor(), sh("exec sleep 30", Stdio::Null));
  ASSERT_TRUE(child);
  // The time-out abandons the wait, not the process: `try_wait` still finds it running.
  EXPECT_EQ(rt.block_on(with_timeout(child->wait(), 20ms)), std::unexpected(WaitError::TimedOut));
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(rt.block_on(child->wait()).signal, SIGKILL);
  EXPECT_EQ(rt.block_on(child->wait()).signal, SIGKILL);
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

// The descriptors at 3 and above that `ls -l /proc/self/fd` lists, as
// "N -> target", leaving out the folder ls reads them from.
std::vector<std::string> inherited(const std::string& listing) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    const auto arrow = line.find(" -> ");
    // Skips lines that are no links, such as the "total 0" heading.
    if (arrow == std::string::npos) continue;
    // For "... 00:00 3 -> /dev/null" with the arrow's leading space at 40, the search back from 39
    // finds the space at 38, so `fd` is the one character at 39, "3".
    const auto space = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(space + 1, arrow - space - 1);
    const std::string target = line.substr(arrow + 4);
    if (std::stoi(fd) < 3 || target.starts_with("/proc/")) continue;
    out.push_back(fd + " -> " + target);
  }
  return out;
}

TEST(Child, InheritsNoDescriptorAboveTheStandardThree) {
  Runtime rt{2, 1};
  // What a library may leave open without close-on-exec: a connection
  // (Asio accepts with plain accept()), a pipe, a file.
  int pair[2], pipe_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  Command c = sh("exec ls -l /proc/self/fd");
  // With all three streams piped, the parent also holds pipe ends of its own, which must not show
  // up in the child either.
  c.err = Stdio::Pipe;
  c.in = Stdio::Pipe;
  const auto got = run(rt, c);
  // Closed only after the child has listed its descriptors, and before the assertions, which may
  // leave the test early.
  for (int fd : {pair[0], pair[1], pipe_ends[0], pipe_ends[1], file}) ::close(fd);
  ASSERT_TRUE(got.status.success()) << got.out;
  EXPECT_NE(got.out.find(" 2 -> "), std::string::npos) << got.out;  // the listing is the child's own
  EXPECT_EQ(inherited(got.out), std::vector<std::string>{}) << got.out;
}

TEST(Child, DroppingKillsAndReapsAndLeavesNoDescriptor) {
  ASSERT_FALSE(has_children());
  // Counted before the runtime exists and again after it is gone, so its own descriptors do not
  // matter.
  std::size_t before = open_descriptors();
  {
    Runtime rt{2, 1};
    for (int i = 0; i < 300; ++i) {
      // Three cases in turn, 100 children each: waited for until it exits, dropped running after
      // its stdout was taken, and dropped running with every pipe still inside.
      Command c = sh(i % 3 == 0 ? "exit 0" : "exec sleep 30");
      c.in = Stdio::Pipe;
      c.err = Stdio::Pipe;
      auto child = Child::spawn(rt.executor(), c);
      ASSERT_TRUE(child);
      if (i % 3 == 0) {
        EXPECT_TRUE(rt.block_on(child->wait()).success());
      } else if (i % 3 == 1) {
        auto out = child->take_stdout();  // a taken pipe goes with its own owner
      }
    }
    // Reaped as they were dropped, while the runtime still runs.
    EXPECT_FALSE(has_children());
  }
  // Every child was reaped (killed first where it still ran): none is left,
  // not even as a zombie, and no pipe or process descriptor stays open.
  EXPECT_FALSE(has_children());
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace veltrani::rt
