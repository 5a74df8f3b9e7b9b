// The log's set-up is process-wide, so each case runs logging_helper (see
// testing/log_helper_main.cpp) in a child process with its own environment and
// inspects the logs folder and the captured console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logging/line.h"

// POSIX leaves this declaration to the program; environment() copies from it.
extern char** environ;

namespace veltrani::logging {
namespace {

namespace fs = std::filesystem;

// The status is the raw value from waitpid, not an exit code: 0 means a normal exit with code 0,
// and -1 that the helper could not be started.
struct HelperRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A missing file reads as an empty string, so a search for expected text then fails in the test
// itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Colour sequences on a terminal begin with the escape character.
bool has_escape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Gives each test its own folder tree and the means to run the helper against it. run() captures
// both streams in files and builds on spawn(), which waits for the child, so everything can be
// inspected once they return.
class LogInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time apart.
    root_ = fs::temp_directory_path() /
            ("veltrani-loginit-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    logs_ = root_ / "logs";
    // The child inherits this mask. Under 022 new files would be readable by others, so the 0600
    // and 0700 checks show what the log does itself and not the effect of a strict mask.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  // The helper's environment: ours without the log's variables, plus `env`.
  static std::vector<std::string> environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Settings of the person running the tests would otherwise change the filter or the colour;
      // `env` then adds back just what a case asks for.
      if (name == "VELTRANI_LOG" || name == "SPDLOG_LEVEL" || name == "NO_COLOR") continue;
      out.push_back(entry);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Runs the helper with standard output and error going to files.
  HelperRun run(const std::string& mode, const std::string& dir, const std::map<std::string, std::string>& env = {},
          const std::string& extra = "") {
    // Kept beside the logs folder and not in it, because one test compares that folder's exact
    // contents.
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as descriptors 1 and 2, and truncated, so a second run in the same test
    // does not see the first one's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HelperRun r;
    r.status = spawn(mode, dir, env, extra, &actions);
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  int spawn(const std::string& mode, const std::string& dir, const std::map<std::string, std::string>& env,
            const std::string& extra, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args{VELTRANI_LOG_HELPER, mode, dir};
    if (!extra.empty()) args.push_back(extra);
    std::vector<char*> argv;
    // Pointers are taken only when `args` is complete: a later push_back could move the strings
    // and leave them dangling. The environment below follows the same order, and both vectors must
    // live until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = environment(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number directly, so any non-zero result is a failure.
    if (posix_spawn(&pid, VELTRANI_LOG_HELPER, actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  std::string today_file() const {
    return "veltrani.log." + utc_date(std::chrono::system_clock::now());
  }
  mode_t mode_of(const fs::path& p) const {
    // Zeroed first, so that a missing file gives mode 0 and fails the comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission and special bits: 040700 becomes 0700.
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path logs_;
  mode_t old_umask_ = 0;
};

TEST_F(LogInitTest, WritesTodaysUtcFileOwnerOnlyInAPrivateFolder) {
  // The folder and the old file start out open to others, so the owner-only modes checked at the
  // end must come from the helper's run.
  fs::create_directories(logs_);
  fs::permissions(logs_, fs::perms(0755));
  std::ofstream(logs_ / "veltrani.log.2020-01-01") << "old\n";
  fs::permissions(logs_ / "veltrani.log.2020-01-01", fs::perms(0644));

  const HelperRun r = run("desktop", logs_.string());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = slurp(logs_ / today_file());
  // Ending the match with the newline also checks that dir is the last field on the line.
  EXPECT_NE(log.find(" INFO logging: diagnostic log dir=" + logs_.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" WARN helper: event at warn\n"), std::string::npos) << log;
  // spdlog's default logger is given an empty name, for which the bridge uses the target "spdlog".
  EXPECT_NE(log.find(" INFO spdlog: event through spdlog\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("event at debug"), std::string::npos) << "the default filter is info";
  EXPECT_FALSE(has_escape(log));

  EXPECT_EQ(mode_of(logs_), 0700u);
  EXPECT_EQ(mode_of(logs_ / today_file()), 0600u);
  EXPECT_EQ(mode_of(logs_ / "veltrani.log.2020-01-01"), 0600u);
}

TEST_F(LogInitTest, RestartsTheSameDayIntoOneFileAndPrunesToSeven) {
  fs::create_directories(logs_);
  // Eight old files and today's make nine. Keeping seven removes 01 and 02 and leaves 03 to 08
  // with today's; the second run finds seven and removes nothing more.
  for (int d = 1; d <= 8; ++d) std::ofstream(logs_ / ("veltrani.log.2020-01-0" + std::to_string(d))) << "old\n";

  ASSERT_EQ(run("server", logs_.string()).status, 0);
  ASSERT_EQ(run("server", logs_.string()).status, 0);

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(logs_)) names.insert(e.path().filename().string());
  const std::set<std::string> expected{"veltrani.log.2020-01-03", "veltrani.log.2020-01-04",
                                       "veltrani.log.2020-01-05", "veltrani.log.2020-01-06",
                                       "veltrani.log.2020-01-07", "veltrani.log.2020-01-08", today_file()};
  EXPECT_EQ(names, expected);
  // One start event per run in the same file shows that the second run appended and did not
  // truncate.
  EXPECT_EQ(count(slurp(logs_ / today_file()), "diagnostic log"), 2u);
}

TEST_F(LogInitTest, ASecondInitInstallsNothingAndWritesNoSecondStartEvent) {
  const HelperRun r = run("desktop", logs_.string(), {}, "twice");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(slurp(logs_ / today_file()), "diagnostic log"), 1u);
  // A count of two would mean that events reach the console twice.
  EXPECT_EQ(count(r.err, "event at info"), 1u);
}

TEST_F(LogInitTest, ALogsPathThatIsAFileLeavesTheConsoleAndSaysWhy) {
  // A regular file in the folder's place makes its preparation fail, whatever user runs the test.
  std::ofstream(logs_) << "not a folder\n";
  // Without colour there are no escape sequences that could split the text searched for below.
  const HelperRun r = run("desktop", logs_.string(), {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the first line is examined, because the warning has to come before every other event.
  const std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_NE(first.find(" WARN logging: the diagnostic log file could not be opened; logging to the console only dir=" +
                       logs_.string() + " error=\""),
            std::string::npos)
      << first;
  EXPECT_NE(r.err.find("event at error"), std::string::npos);
  // The file standing in the way must be left as it was.
  EXPECT_EQ(slurp(logs_), "not a folder\n");
}

TEST_F(LogInitTest, NoFolderMeansConsoleOnlyWithoutStartEvent) {
  const HelperRun r = run("server", "-");
  ASSERT_EQ(r.status, 0);
  // The start event is tied to a folder being given, so neither form of it may appear here, while
  // ordinary events still do.
  EXPECT_EQ(r.out.find("diagnostic log"), std::string::npos);
  EXPECT_NE(r.out.find("event at info"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs_));
}

TEST_F(LogInitTest, ConsoleStreamAndColourFollowTheProgramKind) {
  struct Case {
    const char* mode;
    std::map<std::string, std::string> env;
    bool to_stdout;
    bool colour;
  };
  // run() sends standard output to a file, so isatty is false and both server rows expect no
  // colour. An empty NO_COLOR counts as unset for the desktop rows.
  const Case cases[] = {
      // Server mode: standard output, coloured only on a terminal.
      {"server", {}, true, false},
      {"server", {{"NO_COLOR", ""}}, true, false},
      // Desktop: standard error, coloured unless NO_COLOR is non-empty.
      {"desktop", {}, false, true},
      {"desktop", {{"NO_COLOR", ""}}, false, true},
      {"desktop", {{"NO_COLOR", "1"}}, false, false},
  };
  for (const auto& c : cases) {
    const HelperRun r = run(c.mode, "-", c.env);
    ASSERT_EQ(r.status, 0);
    const std::string& console = c.to_stdout ? r.out : r.err;
    // The other stream is checked as well, so that output going to both would fail.
    const std::string& other = c.to_stdout ? r.err : r.out;
    EXPECT_NE(console.find("event at warn"), std::string::npos) << c.mode;
    EXPECT_EQ(other.find("event at warn"), std::string::npos) << c.mode;
    EXPECT_EQ(has_escape(console), c.colour) << c.mode << " NO_COLOR=" << (c.env.empty() ? "(unset)" : c.env.begin()->second);
  }
}

TEST_F(LogInitTest, ServerModeColoursATerminal) {
  int master = -1, slave = -1;
  // A pseudo-terminal is needed because the files used by run() can never pass the isatty check.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the terminal side, while this process keeps the master
  // side to read from.
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addclose(&actions, master);
  const int status = spawn("server", "-", {{"NO_COLOR", "1"}}, "", &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string out;
  char buf[4096];
  // The terminal side has to be closed here and in the child by now, or the read would wait for
  // more. Once the output is used up, read returns 0 or an error, and either one ends the loop.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  ASSERT_EQ(status, 0);
  EXPECT_NE(out.find("event at warn"), std::string::npos);
  EXPECT_TRUE(has_escape(out)) << "NO_COLOR does not apply in server mode";
}

TEST_F(LogInitTest, FilterFromTheEnvironmentReachesFileAndConsole) {
  // The two variables disagree on purpose: debug events appear only if VELTRANI_LOG wins over
  // SPDLOG_LEVEL.
  const HelperRun r = run("server", logs_.string(), {{"VELTRANI_LOG", "debug"}, {"SPDLOG_LEVEL", "error"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(slurp(logs_ / today_file()).find("event at debug"), std::string::npos);
  EXPECT_NE(r.out.find("event at debug"), std::string::npos);
  // Trace must still be missing, which shows that the level was applied and the filter not simply
  // opened.
  EXPECT_EQ(r.out.find("event at trace"), std::string::npos);
}

}  // namespace
}  // namespace veltrani::logging
