/*
 * Runs a private X server and the programs tested against it. XServer starts one Xvfb in SetUp and
 * copies its name, or the reason there is none, into statics that outlive the server.
 * program_env() builds an environment around a display name and a home folder, which Child then
 * passes to exec() in a forked process. Xvfb and Child each own one process id and end and reap
 * that process in their destructors, which is why neither can be copied.
 */
#include "display/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH reads as an empty list, so nothing is found.
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

Xvfb::Xvfb(const Options& options) {
  auto xvfb = on_path("Xvfb");
  if (!xvfb) {
    why_not = "Xvfb is not installed (scripts/install-deps installs xvfb)";
    return;
  }
  for (const auto& tool : options.tools) {
    if (!on_path(tool)) {
      why_not = tool + " is not installed (scripts/install-deps installs it)";
      return;
    }
  }
  int p[2];
  if (::pipe(p) != 0) {
    why_not = "no pipe for Xvfb's -displayfd";
    return;
  }
  // The write end stays open in the child for -displayfd.
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // From here pid_ is set even if no display number arrives, so the destructor still ends a server
  // that hangs while starting.
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string fd = std::to_string(p[1]);
    if (options.noreset) {
      ::execl(xvfb->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", options.screen.c_str(), "-nolisten",
              "tcp", "-noreset", static_cast<char*>(nullptr));
    } else {
      ::execl(xvfb->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", options.screen.c_str(), "-nolisten",
              "tcp", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(p[1]);
  // The 20 seconds apply to each byte, not to the whole number. The parent has closed its own
  // write end, so when the child exits early read() returns 0 and the loop ends at once. The bytes
  // "9", "9", newline give the name ":99".
  pollfd pf{p[0], POLLIN, 0};
  std::string number;
  while (::poll(&pf, 1, 20000) == 1) {
    char c;
    if (::read(p[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(p[0]);
  if (number.empty()) {
    why_not = "Xvfb did not start";
    return;
  }
  name = ":" + number;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // Without a child pid_ is -1, and kill() with -1 would signal every process it may reach.
  // Resetting it below also lets the destructor follow an explicit stop().
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void XServer::SetUp() {
  server_ = std::make_unique<Xvfb>(options_);
  name = server_->name;
  why_not = server_->why_not;
}

void XServer::TearDown() { server_.reset(); }

std::vector<std::string> program_env(const fs::path& home, const std::string& display_name, const std::string& ui,
                                     const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "PATH=" + (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
      "DISPLAY=" + display_name,
      "VELTRANI_UI_DIST=" + ui,
  };
  env.insert(env.end(), extra.begin(), extra.end());
  for (const char* fixed : {"LANG=C.UTF-8", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                            "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1",
                            "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"}) {
    env.emplace_back(fixed);
  }
  return env;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' with fewer than two characters after it is copied unchanged; "a%20b" becomes "a b".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  // execve() takes pointers to writable characters, so the strings are copied first and the
  // pointers taken once the copies no longer move. It doesn't search PATH, so argv[0] must be a
  // path.
  std::vector<std::string> ac = argv, ec = env;
  for (auto& s : ac) a.push_back(s.data());
  for (auto& s : ec) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<fs::path>& output) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (output) {
      int file = ::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(file, 1);
      ::dup2(file, 2);
    }
    exec(argv, env);
  }
}

Child::~Child() {
  // Once status_ is set the process has been reaped and its id may belong to another, so it must
  // not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137. Keeping the result lets later
      // calls answer without a second waitpid().
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid(), so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

}  // namespace display
