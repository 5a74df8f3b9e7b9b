// The installed desktop program updates itself: a copy of the program in a
// temporary installation tree, under an X server started here, points at a
// loopback release host through its test settings; its page checks,
// downloads and installs a package signed by minisign whose program is a
// script that writes a marker file. The marker, written by the script as
// the installed path, shows the restart ran the new program from the
// installation. Without Xvfb, minisign or tar the test is skipped on a
// developer's machine and fails in CI (CI=true).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "display/display.h"
#include "fakes/release_host.h"
#include "platform/updater/testing/signing.h"

namespace {

namespace fs = std::filesystem;
namespace ut = veltrani::updater::testing;
using namespace std::chrono_literals;

using display::Child;
using display::decode;
using display::in_ci;

constexpr std::string_view kNewProgram =
    "#!/bin/sh\n"
    "# The updated program: says which path it was started as, and ends.\n"
    "printf '%s\\n' \"$0\" > \"$VELTRANI_TEST_MARKER\"\n";

TEST(InstalledProgram, UpdatesItselfAndRestartsIntoTheNewProgram) {
  const bool tools = ut::tools_present();
  display::Xvfb x({.screen = "1600x1200x24", .tools = {}, .noreset = true});
  if (!tools || x.name.empty()) {
    const std::string why = !tools ? "minisign or tar is not installed (scripts/install-deps installs them)" : x.why_not;
    if (in_ci()) FAIL() << why << " (needed in CI)";
    GTEST_SKIP() << why;
  }
  ut::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path prefix = temp.path() / "prefix";
  const fs::path program = prefix / "bin" / "veltrani";
  const fs::path marker = temp.path() / "started-as.txt";
  const fs::path data_dir = home / "data" / "veltrani";

  // The installation: the program, its marker, and a file only this
  // release has.
  fs::create_directories(prefix / "bin");
  fs::copy_file(VELTRANI_DESKTOP_BIN, program);
  ut::write_file(prefix / ".veltrani-install", "");
  ut::write_file(prefix / "share" / "veltrani" / "old-release.txt", "1.0.1");

  // The home: the test page, an xdg-open that writes down what it is
  // given, a fresh textbook list (the core never asks the real service).
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  ut::write_file(home / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n", 0755);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ut::write_file(data_dir / "openstax-books.json",
                 R"({"fetchedAt":)" + std::to_string(now) + R"(,"books":[{"id":"osbooks-biology-2e","title":"Biology 2e"}]})");

  // The release: a package whose program is the script, signed for its
  // version, on the loopback release host.
  const std::string version = "999.0.0";
  auto key = ut::make_key(temp.path(), "release");
  const std::string package = ut::make_package(temp.path(), {{"bin/veltrani", {std::string(kNewProgram), 0755}}});
  const std::string signature = ut::sign(key, temp.path(), package, "timestamp:1 file:veltrani.tar.gz version:" + version);
  veltrani::fakes::ReleaseHost host;
  veltrani::core::Json feed = {
      {"version", version},
      {"notes", "the test release"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"url", host.url("/veltrani.tar.gz")}, {"signature", signature}}}}}};
  host.put("/latest.json", veltrani::fakes::feed_file(feed.dump()));
  veltrani::fakes::HostedFile archive;
  archive.body = package;
  host.put("/veltrani.tar.gz", std::move(archive));
  const fs::path pem = host.write_certificate(temp.path());

  const std::vector<std::string> env = display::program_env(home, x.name, VELTRANI_UPDATE_UI,
                                                             {
                                                                 "VELTRANI_UPDATE_FEED=" + host.url("/latest.json"),
                                                                 "VELTRANI_UPDATE_PUBKEY=" + key.pubkey_setting,
                                                                 "VELTRANI_UPDATE_TRUST_PEM=" + pem.string(),
                                                                 "VELTRANI_TEST_MARKER=" + marker.string(),
                                                             });
  const fs::path output = temp.path() / "program.out";
  auto what_happened = [&] {
    std::string pages;
    std::stringstream opened(ut::read_file(home / "opened.txt"));
    for (std::string line; std::getline(opened, line);) pages += decode(line) + "\n";
    std::string log;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) log += ut::read_file(e.path());
    return "page:\n" + pages + "output:\n" + ut::read_file(output) + "log:\n" + log;
  };

  // The program's own process becomes the new program, which ends at once.
  // A step the page reports as failed ends the wait early.
  auto page_gave_up = [&] {
    std::stringstream opened(ut::read_file(home / "opened.txt"));
    for (std::string line; std::getline(opened, line);) {
      constexpr std::string_view prefix = "https://report.invalid/#";
      if (!line.starts_with(prefix)) continue;
      auto steps = veltrani::core::parse_json(decode(line.substr(prefix.size())));
      if (!steps || !steps->is_object()) return true;
      for (const char* step : {"check", "download", "install"}) {
        if (steps->contains(step) && (*steps)[step].contains("err")) return true;
      }
      const auto& check = (*steps)["check"];
      if (!check.contains("ok") || !check["ok"].is_object() || check["ok"].value("offer", "") != "install") return true;
    }
    return false;
  };
  Child started({program.string()}, env, output);
  std::optional<int> code;
  for (auto deadline = std::chrono::steady_clock::now() + 180s; !code && std::chrono::steady_clock::now() < deadline;) {
    code = started.wait(250ms);
    if (!code && page_gave_up()) break;
  }
  ASSERT_TRUE(code) << "the program did not end\n" << what_happened();
  EXPECT_EQ(*code, 0) << what_happened();

  // Started as the installed path, not the moved-aside tree.
  EXPECT_EQ(ut::read_file(marker), program.string() + "\n") << what_happened();
  EXPECT_EQ(ut::read_file(program), kNewProgram);
  EXPECT_TRUE(fs::exists(prefix / ".veltrani-install"));
  EXPECT_FALSE(fs::exists(prefix / "share" / "veltrani" / "old-release.txt"));
  // The old tree waits beside it for the next start's removal.
  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(temp.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".prefix.old-")) old.push_back(e.path());
    EXPECT_FALSE(name.starts_with(".prefix.staging-")) << name;
  }
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(ut::read_file(old[0] / "share" / "veltrani" / "old-release.txt"), "1.0.1");

  // The page saw the download's answer and its progress events.
  std::optional<veltrani::core::Json> steps;
  std::stringstream opened(ut::read_file(home / "opened.txt"));
  for (std::string line; std::getline(opened, line);) {
    constexpr std::string_view prefix = "https://report.invalid/#";
    if (line.starts_with(prefix)) steps = veltrani::core::parse_json(decode(line.substr(prefix.size()))).value();
  }
  ASSERT_TRUE(steps) << what_happened();
  EXPECT_EQ((*steps)["download"]["ok"], veltrani::core::Json({{"version", version}})) << steps->dump();
  ASSERT_TRUE((*steps)["progress"].is_array() && !(*steps)["progress"].empty()) << steps->dump();
  const veltrani::core::Json done = {{"downloaded", package.size()}, {"total", package.size()}, {"percent", 100}};
  EXPECT_EQ((*steps)["progress"].back(), done) << steps->dump();

  // The core's check and the updater both read the loopback feed; the
  // package was fetched once.
  auto asked = host.requests();
  EXPECT_GE(std::count(asked.begin(), asked.end(), "/latest.json"), 2) << what_happened();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/veltrani.tar.gz"), 1);
}

}  // namespace
