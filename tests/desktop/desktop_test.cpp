// The desktop program under a real X server: its window on its own core,
// the command bridge seen from a page, the hand-over of a second start, the
// refusal beside a running headless server, and the exit when the window
// closes. The X server is started here; without one the tests are skipped
// on a developer's machine and fail in CI (CI=true).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "display/display.h"
#include "x_close.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using display::Child;
using display::in_ci;
using display::decode;
using display::on_path;
using display::read_text;
using display::XServer;

// Output of a shell-free command line.
std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    display::exec(argv, env);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

bool all_of(const std::string& text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// A port nobody listens on just now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One X server for the whole program, and the tools the tests drive it with.
::testing::Environment* const display_env = ::testing::AddGlobalTestEnvironment(
    new XServer({.screen = "4200x1200x24", .tools = {"xdotool", "import", "convert"}, .noreset = true}));

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XServer::name.empty()) {
      if (in_ci()) FAIL() << XServer::why_not << " (needed in CI)";
      GTEST_SKIP() << XServer::why_not;
    }
    std::string t = (fs::temp_directory_path() / "veltrani-desktop-e2e-XXXXXX").string();
    home_ = ::mkdtemp(t.data());
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    fs::copy(VELTRANI_TEST_UI, home_ / "ui", fs::copy_options::recursive);
    // The desktop's default application, as the program finds it first on
    // PATH: it writes down what it was asked to open.
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n";
    ::chmod((home_ / "bin" / "xdg-open").c_str(), 0755);
    // A textbook list fetched just now: the core never asks the real service.
    fs::create_directories(data_dir());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(data_dir() / "openstax-books.json")
        << R"({"fetchedAt":)" << now << R"(,"books":[{"id":"osbooks-biology-2e","title":"Biology 2e"}]})";
    // A session and a file for the page to attach and then open; the page
    // finds the file's path in the UI folder.
    fs::create_directories(data_dir() / "chats");
    std::ofstream(data_dir() / "chats" / "chat_a.json")
        << R"({"id":"chat_a","title":"T","updatedAt":"2024-01-01T00:00:00.000Z","attachments":[],"messages":[]})";
    std::ofstream(home_ / "notes.PDF") << "%PDF-1.4 the notes";
    std::ofstream(home_ / "ui" / "fixture.json") << R"({"file":")" << (home_ / "notes.PDF").string() << R"("})";
  }
  void TearDown() override {
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  fs::path data_dir() const { return home_ / "data" / "veltrani"; }

  std::vector<std::string> env() const { return display::program_env(home_, XServer::name, (home_ / "ui").string()); }

  std::unique_ptr<Child> start_desktop(const std::string& output_name = "desktop.out") {
    return std::make_unique<Child>(std::vector<std::string>{VELTRANI_DESKTOP_BIN}, env(), home_ / output_name);
  }

  std::string x(std::vector<std::string> argv) {
    argv[0] = on_path(argv[0]).value_or(argv[0]);
    return capture(argv, env());
  }

  // The windows whose title matches `pattern` (xdotool's regular expression).
  std::vector<std::string> windows(const std::string& pattern) {
    std::stringstream ids(x({"xdotool", "search", "--onlyvisible", "--name", pattern}));
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) out.push_back(id);
    }
    return out;
  }

  std::vector<std::string> wait_for_windows(const std::string& pattern, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = windows(pattern);
      if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(200ms);
    }
  }

  // The lines the test's xdg-open was given.
  std::vector<std::string> opened() {
    std::stringstream in(read_text(home_ / "opened.txt"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<std::string> wait_for_report(std::chrono::seconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : opened()) {
        constexpr std::string_view prefix = "https://report.invalid/#";
        if (line.starts_with(prefix)) return decode(line.substr(prefix.size()));
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  void close_window(const std::string& id) { ASSERT_TRUE(send_window_close(XServer::name, std::stoul(id))); }

  std::string log_text() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir() / "logs", ec)) all += read_text(e.path());
    return all;
  }

  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  fs::path home_;
};

TEST_F(DesktopProgram, OneWindowOnItsOwnCoreWithTheBridgeAndItsPermissions) {
  auto program = start_desktop();
  auto found = wait_for_windows("^Veltrani$");
  ASSERT_EQ(found.size(), 1u) << "no window titled Veltrani";
  const std::string id = found[0];

  auto report_text = wait_for_report();
  ASSERT_TRUE(report_text) << "the test page sent no report";
  auto report = veltrani::core::parse_json(*report_text);
  ASSERT_TRUE(report) << *report_text;
  const auto& r = *report;

  // The page runs on the core's loopback origin and has its connection.
  const std::string origin = r["origin"].get<std::string>();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_TRUE(all_of(origin.substr(17), "0123456789")) << origin;
  ASSERT_TRUE(r["connection"].is_object());
  EXPECT_EQ(r["connection"]["baseUrl"], origin);
  const std::string token = r["connection"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(all_of(token, "0123456789abcdef")) << token;
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));

  // 1180 logical pixels wide at the start; widened to 1400, then to 4096
  // at most, never narrowed.
  EXPECT_EQ(r["width"], 1180);
  EXPECT_EQ(r["height"], 780);
  ASSERT_EQ(r["widen"].size(), 3u);
  EXPECT_EQ(r["widen"][0]["now"], 1180);
  EXPECT_EQ(r["widen"][1]["now"], 1400);
  EXPECT_EQ(r["widen"][2]["now"], 4096);
  for (const auto& w : r["widen"]) EXPECT_TRUE(w["answer"].contains("ok")) << w.dump();

  // Zoom 0.1 → 0.25, 1.5 → 1.5, 5 → 3.0: the page's CSS width is the
  // window's width divided by the zoom.
  ASSERT_EQ(r["zoom"].size(), 3u);
  const double width = r["widthAtOne"].get<double>();
  const double expected[] = {0.25, 1.5, 3.0};
  for (int i = 0; i < 3; ++i) {
    const double css = r["zoom"][i]["now"].get<double>();
    EXPECT_NEAR(width / css, expected[i], 0.02) << r["zoom"][i].dump();
  }

  // The logs folder: created owner-only and handed to the opener.
  EXPECT_TRUE(r["logs"].contains("ok")) << r["logs"].dump();
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto lines = opened();
  EXPECT_NE(std::find(lines.begin(), lines.end(), (data_dir() / "logs").string()), lines.end());

  // The bridge's refusals.
  EXPECT_EQ(r["verify"]["err"], "command \"verify_report\" is not allowed in window \"main\"");
  EXPECT_EQ(r["unknown"]["err"], "unknown command \"no_such_command\"");
  // The update check reaches its command, which asks the core.
  EXPECT_EQ(r["task"].dump().find("unknown command"), std::string::npos) << r["task"].dump();
  EXPECT_TRUE(r["badArgument"]["err"].get<std::string>().starts_with("invalid argument `factor` for command set_zoom"));
  EXPECT_TRUE(r["mailto"].contains("err"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mailto:someone@example.com"), 0);

  // A sub-frame of another origin gets neither the connection nor the bridge.
  EXPECT_EQ(r["frame"]["connection"], "undefined");
  EXPECT_EQ(r["frame"]["bridge"], "undefined");
  EXPECT_NE(r["frame"]["direct"].get<std::string>().find("unknown command"), std::string::npos) << r["frame"].dump();

  // An attachment fetched from the core, written owner-only to the private
  // folder and handed to the default application; a script refused.
  ASSERT_TRUE(r["attachment"].is_object()) << r.dump();
  EXPECT_TRUE(r["attachment"]["open"].contains("ok")) << r["attachment"].dump();
  EXPECT_EQ(r["attachment"]["script"]["err"],
            "Veltrani doesn't open program or script files \xE2\x80\x94 this one stays in the session.");
  const fs::path copy = home_ / "run" / "veltrani-open" / "chat_a" / r["attachment"]["id"].get<std::string>() / "notes.PDF";
  EXPECT_EQ(read_text(copy), "%PDF-1.4 the notes");
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), copy.string()), 1);

  // Popups open nothing; the link for a new window went to the browser.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "https://example.com/blank-link"), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("popup"), std::string::npos) << l;

  // The window on screen: 4096 wide now, titled, and showing the page.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows("^Veltrani$").size(), 1u);
  auto shot = home_ / "shot.png";
  x({"import", "-window", "root", shot.string()});
  std::string pixel = x({"convert", shot.string(), "-format", "%[pixel:p{60,300}]", "info:"});
  EXPECT_TRUE(pixel == "srgb(31,111,235)" || pixel == "rgb(31,111,235)") << "screen at (60,300): " << pixel;

  // Closing the window stops the core and flushes the log.
  close_window(id);
  auto code = program->wait(20s);
  ASSERT_TRUE(code) << "still running after its window closed";
  EXPECT_EQ(*code, 0) << read_text(home_ / "desktop.out");
  EXPECT_FALSE(accepts(port));
  std::string log = log_text();
  EXPECT_EQ(count(log, "blocked a foreign navigation (nothing opened)"), 1) << log;
  EXPECT_NE(log.find("http://localhost:" + std::to_string(port) + "/"), std::string::npos);
  EXPECT_EQ(count(log, "denied a new-window request"), 3) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos);
}

TEST_F(DesktopProgram, ASecondStartHandsOverToTheRunningProgram) {
  auto first = start_desktop();
  auto main = wait_for_windows("^Veltrani$");
  ASSERT_EQ(main.size(), 1u);
  // Another window has the focus when the second start comes.
  std::this_thread::sleep_for(2s);
  const unsigned long other = take_focus_elsewhere(XServer::name);
  ASSERT_EQ(focused_window(XServer::name), other);
  auto second = start_desktop("second.out");
  auto code = second->wait(30s);
  ASSERT_TRUE(code) << "the second start did not end";
  EXPECT_EQ(*code, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(windows("^Veltrani$").size(), 1u);
  // The running program's window came forward with the focus.
  unsigned long focused = 0;
  for (int i = 0; i < 50 && (focused = focused_window(XServer::name)) == other; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(focused, std::stoul(main[0]));
  EXPECT_FALSE(first->wait(0ms)) << "the first program ended";
  ::kill(first->pid(), SIGTERM);
  auto stopped = first->wait(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
}

// A second start while the window is minimised brings that window back.
TEST_F(DesktopProgram, ASecondStartUnminimisesAndFocusesTheRunningWindow) {
  // Minimising needs a window manager; Xvfb has none of its own.
  auto openbox = on_path("openbox");
  if (!openbox) {
    if (in_ci()) FAIL() << "openbox is not installed (scripts/install-deps installs it; needed in CI)";
    GTEST_SKIP() << "openbox is not installed (scripts/install-deps installs it)";
  }
  Child wm({*openbox, "--sm-disable"}, env(), home_ / "wm.out");
  bool managed = false;
  for (int i = 0; i < 100 && !managed; ++i) {
    managed = x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
    if (!managed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(managed) << "the window manager did not start";
  auto wm_state = [&](const std::string& id) { return x({"xprop", "-id", id, "_NET_WM_STATE"}); };

  auto first = start_desktop();
  auto main = wait_for_windows("^Veltrani$");
  ASSERT_EQ(main.size(), 1u);
  ASSERT_TRUE(wait_for_report()) << "the test page sent no report";
  x({"xdotool", "windowminimize", "--sync", main[0]});
  ASSERT_NE(wm_state(main[0]).find("_NET_WM_STATE_HIDDEN"), std::string::npos) << wm_state(main[0]);
  EXPECT_TRUE(windows("^Veltrani$").empty());

  auto second = start_desktop("second.out");
  auto code = second->wait(30s);
  ASSERT_TRUE(code) << "the second start did not end";
  EXPECT_EQ(*code, 0);
  // The first window is back, shown and active; still the only one.
  std::string state, active;
  for (int i = 0; i < 50; ++i) {
    state = wm_state(main[0]);
    active = x({"xdotool", "getactivewindow"});
    if (state.find("_NET_WM_STATE_HIDDEN") == std::string::npos && active == main[0] + "\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.find("_NET_WM_STATE_HIDDEN"), std::string::npos) << state;
  EXPECT_EQ(active, main[0] + "\n");
  EXPECT_EQ(windows("^Veltrani$"), main);
  // No second core: the second start handed over before its boot, so it
  // never met the first one's data-folder lock.
  EXPECT_TRUE(windows("data folder in use").empty());
  std::string log = log_text();
  EXPECT_EQ(count(log, "handed the start over to the running Veltrani"), 1) << log;
  EXPECT_EQ(count(log, "data folder in use"), 0) << log;

  EXPECT_FALSE(first->wait(0ms)) << "the first program ended";
  ::kill(first->pid(), SIGTERM);
  auto stopped = first->wait(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
  ::kill(wm.pid(), SIGTERM);
  wm.wait(10s);
}

// Closing the window ends the program with its core inside the bound, the
// log written out, and a start right after it finds the data folder free.
TEST_F(DesktopProgram, AClosedWindowStopsTheCoreInTimeAndTheProgramStartsAgain) {
  auto port_of_report = [](const std::string& text) {
    auto report = veltrani::core::parse_json(text);
    const std::string origin = report ? (*report)["origin"].get<std::string>() : std::string(":0");
    return std::stoi(origin.substr(origin.rfind(':') + 1));
  };
  auto program = start_desktop();
  auto found = wait_for_windows("^Veltrani$");
  ASSERT_EQ(found.size(), 1u);
  auto report = wait_for_report();
  ASSERT_TRUE(report);
  const int port = port_of_report(*report);
  ASSERT_TRUE(accepts(port));

  close_window(found[0]);
  const auto closed_at = std::chrono::steady_clock::now();
  while (accepts(port) && std::chrono::steady_clock::now() - closed_at < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s) << "the core's port stayed open";
  auto code = program->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(log_text().find("veltrani_shell: stopped"), std::string::npos) << log_text();

  // Started again on the same folders at once.
  ::unlink((home_ / "opened.txt").c_str());
  auto again = start_desktop("again.out");
  auto reopened = wait_for_windows("^Veltrani$");
  ASSERT_EQ(reopened.size(), 1u) << read_text(home_ / "again.out");
  auto second_report = wait_for_report();
  ASSERT_TRUE(second_report);
  EXPECT_TRUE(accepts(port_of_report(*second_report)));
  EXPECT_TRUE(windows("data folder in use").empty());
  EXPECT_EQ(count(log_text(), "data folder in use"), 0);
  close_window(reopened[0]);
  auto again_code = again->wait(20s);
  ASSERT_TRUE(again_code);
  EXPECT_EQ(*again_code, 0);
}

TEST_F(DesktopProgram, AHeadlessServerOnTheDataFolderShowsTheDialogAndEndsWithOne) {
  Child server({VELTRANI_SERVE_BIN, "--host", "127.0.0.1", "--port", std::to_string(free_port())}, env(), home_ / "server.out");
  // The server holds the lock once its banner would be out; wait for the file.
  for (int i = 0; i < 300 && !fs::exists(data_dir() / ".serve.lock"); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(server.wait(0ms)) << "the headless server did not start";

  auto program = start_desktop();
  auto dialog = wait_for_windows("data folder in use");
  ASSERT_EQ(dialog.size(), 1u) << "no dialog";
  EXPECT_TRUE(windows("^Veltrani$").empty());
  EXPECT_FALSE(program->wait(500ms));
  x({"xdotool", "windowfocus", "--sync", dialog[0]});
  x({"xdotool", "key", "--clearmodifiers", "Return"});
  auto code = program->wait(20s);
  ASSERT_TRUE(code) << "still running after the dialog";
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(windows("^Veltrani$").empty());
  EXPECT_NE(log_text().find("data folder in use by a running Veltrani server; not starting"), std::string::npos);
}

TEST_F(DesktopProgram, ALockThatCannotBeTakenRefusesTheStart) {
  // A folder where the lock file would be.
  fs::create_directories(data_dir() / ".serve.lock");
  auto program = start_desktop();
  auto code = program->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(windows("^Veltrani$").empty());
  std::string log = log_text();
  EXPECT_NE(log.find("the shell could not start"), std::string::npos) << log;
  EXPECT_NE(log.find("could not open the data-dir lock"), std::string::npos) << log;
  EXPECT_NE(read_text(home_ / "desktop.out").find("Veltrani could not start: could not open the data-dir lock "),
            std::string::npos);
}

}  // namespace
