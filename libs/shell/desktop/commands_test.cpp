/*
 * Runs the window commands against a fake window that records the zoom, size and closing it was
 * asked for, an opener that records paths, and a scratch home folder. Tables of cases cover the
 * numeric limits and the window labels; the logs folder tests work on real files, and the report
 * tests read the inbox's waiting end directly.
 */
#include "shell/desktop/commands.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::commands {
namespace {

using testing::FakeWindow;
using testing::RecordingOpener;
using testing::ScratchHome;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 5 and 10 both end at 3.0 and -2 at 0.25; the bounds themselves pass unchanged. NaN must come out
// as 0.25: plain comparisons with the bounds would all be false and let it through.
TEST(SetZoom, ClampsEveryFactorIntoRange) {
  struct Case {
    double factor;
    double zoom;
  } cases[] = {{0.1, 0.25}, {1.5, 1.5}, {5, 3.0}, {10, 3.0}, {0, 0.25}, {-2, 0.25},
               {kNaN, 0.25}, {kInf, 3.0}, {-kInf, 0.25}, {0.25, 0.25}, {3.0, 3.0}};
  for (const auto& c : cases) {
    FakeWindow main("main");
    ASSERT_TRUE(set_zoom(main, c.factor)) << c.factor;
    EXPECT_EQ(main.zoom, c.zoom) << c.factor;
  }
}

// Every case must answer success, resized or not, so a request that changes nothing is no error to
// the page. In the last row the expected height 780 is 1560 divided by the scale: the new size is
// logical in both directions.
TEST(WidenWindow, WidensOnlyAndKeepsTheHeight) {
  struct Case {
    double scale;
    webview::PhysicalSize inner;
    double width;
    std::optional<double> new_width;  // none: unchanged
    double height;
  } cases[] = {
      {1, {1180, 780}, 500, std::nullopt, 0},
      {1, {1180, 780}, 1180, std::nullopt, 0},
      {1, {1180, 780}, 1400, 1400, 780},
      {1, {1180, 780}, 10000, 4096, 780},
      {1, {1180, 780}, 1e308, 4096, 780},
      {1, {1180, 780}, kInf, 4096, 780},
      {1, {1180, 780}, kNaN, std::nullopt, 0},
      {1, {1180, 780}, -5, std::nullopt, 0},
      {1, {5000, 900}, 10000, std::nullopt, 0},
      {1, {600, 480}, 500, 640, 480},
      // Scale 2: 2400 physical pixels are 1200 logical ones.
      {2, {2400, 1560}, 1200, std::nullopt, 0},
      {2, {2400, 1560}, 1300, 1300, 780},
  };
  for (const auto& c : cases) {
    FakeWindow main("main", c.scale, c.inner);
    ASSERT_TRUE(widen_window(main, c.width)) << c.width;
    if (!c.new_width) {
      EXPECT_FALSE(main.resized) << c.width;
    } else {
      ASSERT_TRUE(main.resized) << c.width;
      EXPECT_EQ(main.resized->width, *c.new_width);
      EXPECT_EQ(main.resized->height, c.height);
    }
  }
}

TEST(WindowCommands, OnlyTheMainWindowZoomsWidensAndOpensLogs) {
  RecordingOpener opener;
  // The label must match whole and with its case: "Main" and "main2" are refused like the empty
  // label.
  for (const char* label : {"verify-0", "Main", "main2", ""}) {
    FakeWindow w(label);
    EXPECT_EQ(set_zoom(w, 1.5).error(), "only the main window may zoom");
    EXPECT_EQ(widen_window(w, 2000).error(), "only the main window may ask to widen");
    EXPECT_EQ(open_logs_folder(w, opener).error(), "only the main window may open the logs folder");
    EXPECT_FALSE(w.zoom);
    EXPECT_FALSE(w.resized);
  }
  EXPECT_TRUE(opener.opened().empty());
}

TEST(WindowCommands, AWindowFailureIsTheCommandsAnswer) {
  FakeWindow main("main");
  // The fake window fails with this text, and both commands must pass it on word for word instead
  // of putting a message of their own in its place, as the logs folder command does.
  main.refuse = "the window is closed";
  EXPECT_EQ(set_zoom(main, 1).error(), "the window is closed");
  EXPECT_EQ(widen_window(main, 2000).error(), "the window is closed");
}

TEST(OpenLogsFolder, CreatesTheFolderOwnerOnlyThenOpensIt) {
  ScratchHome home;
  RecordingOpener opener;
  FakeWindow main("main");
  auto logs = home.data_dir() / "logs";
  ASSERT_EQ(logs_dir(), logs);
  ASSERT_FALSE(std::filesystem::exists(logs));
  ASSERT_TRUE(open_logs_folder(main, opener));
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: exactly 0700, so neither group
  // nor others get in.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{logs.string()});

  // An existing folder is no error; an opener that fails leaves it there.
  opener.fail = true;
  EXPECT_EQ(open_logs_folder(main, opener).error(), "Couldn't open the logs folder.");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
}

TEST(OpenLogsFolder, SaysWhyWhenThereIsNoFolder) {
  ScratchHome home;
  RecordingOpener opener;
  FakeWindow main("main");
  // The data folder's place is taken by a file.
  std::filesystem::create_directories(home.path() / "data");
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // command tries to create a folder of that name.
  std::ofstream(home.path() / "data" / "veltrani") << "not a folder";
  EXPECT_EQ(open_logs_folder(main, opener).error(), "Couldn't create the logs folder.");

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With only XDG_DATA_HOME gone the folder would come from HOME, so both must be unset before
  // there is none.
  EXPECT_FALSE(logs_dir());
  EXPECT_EQ(open_logs_folder(main, opener).error(), "This computer has no user data folder.");
  EXPECT_TRUE(opener.opened().empty());
}

TEST(VerifyReport, TakesReportsOnlyFromVerificationWindows) {
  ReportInbox inbox;
  for (const char* label : {"main", "verify", "verifying", "verif-1", "Verify-1"}) {
    FakeWindow w(label);
    // Registered even for labels that are to be refused: without a waiting end, a report wrongly
    // delivered would go unnoticed.
    auto waiting = inbox.register_label(label);
    EXPECT_EQ(verify_report(w, inbox, {}).error(), "verify_report is reserved for verification pages") << label;
    EXPECT_FALSE(w.destroyed);
    EXPECT_FALSE(waiting.try_recv());
    inbox.forget(label);
  }
  // The bare prefix counts as a verification label too; no number is required after it.
  for (const char* label : {"verify-", "verify-0", "verify-42"}) {
    FakeWindow w(label);
    auto waiting = inbox.register_label(label);
    VerifyPayload p;
    p.probe_value = "42";
    ASSERT_TRUE(verify_report(w, inbox, p)) << label;
    EXPECT_TRUE(w.destroyed);
    auto got = waiting.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->probe_value, "42");
  }
  // Nobody waits any more: still success, and the window still goes.
  FakeWindow late("verify-7");
  EXPECT_TRUE(verify_report(late, inbox, {}));
  EXPECT_TRUE(late.destroyed);
}

}  // namespace
}  // namespace veltrani::shell::commands
