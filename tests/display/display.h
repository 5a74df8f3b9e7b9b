// What the display tests share: an Xvfb of the test program's own, found on
// PATH and started with -displayfd so that no display number is guessed;
// its name, or the reason there is none (the caller skips on a developer's
// machine and fails under CI=true); and child processes with an exact
// environment that are killed when dropped. Nothing here uses shared_ptr,
// so archives of display cases linked with --exclude-libs stay clean.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace display {

// CI=true: a missing display or tool fails the test rather than skipping it.
bool in_ci();

// The executable `name` in one of PATH's folders.
std::optional<std::string> on_path(const std::string& name);

struct Options {
  std::string screen = "1280x1024x24";  // Xvfb's -screen 0
  std::vector<std::string> tools;        // also needed on PATH, or no display
  bool noreset = true;                   // keep the server when its last client leaves
};

// An Xvfb started by the constructor and stopped by stop() or the destructor.
class Xvfb {
 public:
  explicit Xvfb(const Options& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  void stop();

  std::string name;     // ":N", empty when there is no display
  std::string why_not;  // set when there is no display

 private:
  pid_t pid_ = -1;
};

// One Xvfb for the whole test program, as a global test environment.
class XServer : public ::testing::Environment {
 public:
  static inline std::string name;
  static inline std::string why_not;

  explicit XServer(Options options) : options_(std::move(options)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  Options options_;
  std::unique_ptr<Xvfb> server_;
};

// The exact environment of a program under test: its home's folders, the
// home's bin before PATH (for the fake xdg-open), the display, the page
// files, and `extra` after those; WebKit's sandbox needs user namespaces a
// container may lack, and Xvfb has no GPU: both are switched off.
std::vector<std::string> program_env(const std::filesystem::path& home, const std::string& display_name,
                                     const std::string& ui, const std::vector<std::string>& extra = {});

// The whole of a file, or nothing when it cannot be read.
std::string read_text(const std::filesystem::path& p);

// A percent-encoded string (as a page's report reaches xdg-open) decoded.
std::string decode(const std::string& s);

// In a forked child: becomes argv[0] with exactly `env`, or exits 127.
[[noreturn]] void exec(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// A child process with an exact environment; killed when dropped.
class Child {
 public:
  // With `output`, standard output and error go to that file.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::optional<std::filesystem::path>& output = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The exit status (128 + signal when killed), or nothing within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace display
