// The desktop program started on a saved, active connection to the real
// headless server, under an X server the test starts: the main window's
// page comes from the app scheme, carries the server and the device token,
// calls the server across origins with it, and may not leave for the
// server's own pages. Without Xvfb the test is skipped on a developer's
// machine and fails in CI (CI=true).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "e2e/program.h"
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

::testing::Environment* const display_env =
    ::testing::AddGlobalTestEnvironment(new XServer({.screen = "1600x1000x24", .tools = {"xdotool"}, .noreset = true}));

class RemoteWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XServer::name.empty()) {
      if (in_ci()) FAIL() << XServer::why_not << " (needed in CI)";
      GTEST_SKIP() << XServer::why_not;
    }
    home_ = scratch_.path();
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    fs::copy(VELTRANI_REMOTE_TEST_UI, home_ / "ui", fs::copy_options::recursive);
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n";
    ::chmod((home_ / "bin" / "xdg-open").c_str(), 0755);
    fs::create_directories(data_dir());
    // A textbook list fetched just now: the local core started after the
    // switch back never asks the real service.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(data_dir() / "openstax-books.json")
        << R"({"fetchedAt":)" << now << R"(,"books":[{"id":"osbooks-biology-2e","title":"Biology 2e"}]})";
  }

  fs::path data_dir() const { return home_ / "data" / "veltrani"; }

  std::vector<std::string> env() const { return display::program_env(home_, XServer::name, (home_ / "ui").string()); }

  std::vector<std::string> windows(const std::string& pattern) {
    std::vector<std::string> argv = {*on_path("xdotool"), "search", "--onlyvisible", "--name", pattern};
    std::vector<std::pair<std::string, std::string>> vars = {{"DISPLAY", XServer::name}};
    auto ran = veltrani::e2e::run_tool(argv, vars);
    std::stringstream ids(ran.out);
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) out.push_back(id);
    }
    return out;
  }

  // The page's `nth` report (from 0).
  std::optional<std::string> wait_for_report(std::size_t nth = 0, std::chrono::seconds limit = 120s) {
    constexpr std::string_view prefix = "https://report.invalid/#";
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::stringstream in(read_text(home_ / "opened.txt"));
      std::size_t seen = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix) && seen++ == nth) return decode(line.substr(prefix.size()));
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  std::string log_text() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir() / "logs", ec)) all += read_text(e.path());
    return all;
  }

  veltrani::e2e::Scratch scratch_;
  fs::path home_;
};

TEST_F(RemoteWindow, ThePageFromTheAppSchemeCallsTheRealServerWithTheDeviceToken) {
  // The server, with a device added through its own command line.
  const std::string server_data = (home_ / "server-data").string();
  veltrani::e2e::Program add({"--data-dir", server_data, "--add-device", "Laptop"}, home_);
  ASSERT_EQ(add.wait(60s), 0) << add.out() << add.err();
  auto at = add.out().find("\n\n  ");
  ASSERT_NE(at, std::string::npos) << add.out();
  const std::string token = add.out().substr(at + 4, add.out().find('\n', at + 4) - (at + 4));
  const auto port = veltrani::e2e::free_port();
  veltrani::e2e::Program server({"--data-dir", server_data, "--host", "127.0.0.1", "--port", std::to_string(port)},
                                home_);
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.out() << server.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // The saved connection, as remote_save and remote_connect leave it; no
  // keyring here, so the token is in its file.
  std::ofstream(data_dir() / "remote-server.json")
      << "{\n  \"url\": \"" << url << "\",\n  \"deviceName\": \"Laptop\",\n  \"active\": true\n}";
  {
    std::ofstream(data_dir() / "remote-device-token") << token;
  }
  ::chmod((data_dir() / "remote-device-token").c_str(), 0600);

  Child program({VELTRANI_DESKTOP_BIN}, env(), home_ / "desktop.out");
  auto report_text = wait_for_report();
  ASSERT_TRUE(report_text) << "the page sent no report\n" << read_text(home_ / "desktop.out") << log_text();
  auto report = veltrani::core::parse_json(*report_text);
  ASSERT_TRUE(report) << *report_text;
  const auto& r = *report;

  EXPECT_EQ(r["origin"], "veltrani://localhost");
  EXPECT_EQ(r["href"], "veltrani://localhost/index.html");
  ASSERT_TRUE(r["connection"].is_object()) << r.dump();
  EXPECT_EQ(r["connection"]["baseUrl"], url);
  EXPECT_EQ(r["connection"]["token"], token);
  EXPECT_EQ(r["connection"]["remote"]["name"], "127.0.0.1");
  EXPECT_EQ(r["connection"]["remote"]["url"], url);
  EXPECT_EQ(r["connection"]["remote"]["deviceName"], "Laptop");
  EXPECT_EQ(r["connection"]["remote"]["clientVersion"], "1.0.1");
  EXPECT_EQ(r["connection"]["remote"]["apiCompat"], 1);
  EXPECT_TRUE(r["connection"]["remote"]["blocked"].is_null());

  // Across origins with the device token: the server's policy lets the app
  // origin through, and judges the token.
  EXPECT_EQ(r["security"]["status"], 200) << r["security"].dump();
  EXPECT_NE(r["security"].value("body", "").find("secretStorage"), std::string::npos) << r["security"].dump();
  EXPECT_EQ(r["wrongToken"]["status"], 401) << r["wrongToken"].dump();

  // The bridge answers the app origin's page in window "main".
  ASSERT_TRUE(r["status"].contains("ok")) << r["status"].dump();
  EXPECT_EQ(r["status"]["ok"]["mode"], "remote");
  EXPECT_EQ(r["status"]["ok"]["tokenSaved"], true);
  EXPECT_EQ(r["status"]["ok"]["server"]["url"], url);
  EXPECT_EQ(r["verify"]["err"], "command \"verify_report\" is not allowed in window \"main\"");

  // No core of its own: the data folder is not locked.
  EXPECT_FALSE(fs::exists(data_dir() / ".serve.lock"));

  // The page's try to open the server's own page was refused and logged;
  // then "remote_disconnect" restarted the program on its own core, where
  // the same page reports again, from the core's origin.
  auto again = wait_for_report(1);
  ASSERT_TRUE(again) << "no report after the switch back\n" << read_text(home_ / "desktop.out") << log_text();
  auto local = veltrani::core::parse_json(*again);
  ASSERT_TRUE(local) << *again;
  EXPECT_TRUE((*local)["origin"].get<std::string>().starts_with("http://127.0.0.1:")) << *again;
  EXPECT_EQ((*local)["status"]["ok"]["mode"], "local") << *again;
  EXPECT_EQ((*local)["status"]["ok"]["config"]["active"], false) << *again;
  EXPECT_TRUE(fs::exists(data_dir() / ".serve.lock"));
  std::string log = log_text();
  EXPECT_NE(log.find("blocked a foreign navigation (nothing opened)"), std::string::npos) << log;
  EXPECT_NE(log.find(url + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("denied a new-window request"), std::string::npos) << log;
  EXPECT_NE(log.find("https://example.com/remote-popup"), std::string::npos) << log;
  EXPECT_EQ(read_text(home_ / "opened.txt").find("remote-popup"), std::string::npos);
  EXPECT_NE(log.find("remote mode: using a Veltrani server instead of the local core"), std::string::npos) << log;
  EXPECT_NE(log.find("relaunching on this computer's own data"), std::string::npos) << log;

  // One window, closed normally.
  auto found = windows("^Veltrani$");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(send_window_close(XServer::name, std::stoul(found[0])));
  auto code = program.wait(20s);
  ASSERT_TRUE(code) << "still running after its window closed";
  EXPECT_EQ(*code, 0) << read_text(home_ / "desktop.out");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20s), 0);
}

}  // namespace
