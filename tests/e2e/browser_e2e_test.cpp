// Attachments through a real browser: the Debian Chromium, driven by
// puppeteer-core (tests/chromium), loads a test page from the headless
// server's interface folder, uploads a folder as "folderFile" parts through
// FormData, lists it back, and opens the download of an HTML attachment
// declared "TEXT/HTML": the page must not run and must not be of the
// interface's origin. Outside CI a missing browser or driver skips the
// test; in CI (CI=true) it fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "core/json.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
namespace fs = std::filesystem;
using veltrani::core::Json;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string chromium() {
  const char* chosen = std::getenv("VELTRANI_CHROMIUM");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/chromium";
}

// Why the peers cannot run, or empty when they can.
std::string missing_peer() {
  const fs::path dir = VELTRANI_CHROMIUM_DIR;
  if (!fs::exists(dir / "node_modules" / "puppeteer-core" / "package.json")) {
    return "puppeteer-core is not installed in " + dir.string();
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (::access(chromium().c_str(), X_OK) != 0) return chromium() + " is not installed (Debian package chromium)";
  return "";
}

class Browser : public RunningServer {};

TEST_F(Browser, UploadsAFolderAndOpensAnHtmlAttachmentSandboxed) {
  if (auto why = missing_peer(); !why.empty()) {
    if (in_ci()) FAIL() << why << " (needed in CI; scripts/install-deps installs it)";
    GTEST_SKIP() << why << " (scripts/install-deps installs it)";
  }
  const fs::path dir = VELTRANI_CHROMIUM_DIR;
  ASSERT_TRUE(start({{"VELTRANI_UI_DIST", (dir / "ui").string()}}));
  auto created = call("POST", "/api/chats", {"--header", "content-type: application/json", "--data-binary", "{}"});
  const std::string chat = veltrani::core::parse_json(created.body).value_or(Json()).value("id", "");
  ASSERT_FALSE(chat.empty()) << created.body;

  Ran driver = run_tool({"timeout", "180", "node", (dir / "attachments.mjs").string(), url(""), token, chat},
                        {{"VELTRANI_CHROMIUM", chromium()}});
  ASSERT_EQ(driver.code, 0) << driver.out << driver.err;
  std::map<std::string, Json> steps;
  std::istringstream lines(driver.out);
  for (std::string line; std::getline(lines, line);) {
    auto step = veltrani::core::parse_json(line);
    if (step && step->is_object()) steps[step->value("step", "")] = *step;
  }

  // The folder: one attachment, its members stored under their paths.
  const Json& folder = steps["folder"];
  ASSERT_EQ(folder.value("status", 0), 200) << driver.out;
  Json uploaded = veltrani::core::parse_json(folder.value("body", "")).value_or(Json());
  ASSERT_EQ(uploaded["attachments"].size(), 1u) << folder;
  EXPECT_EQ(uploaded["attachments"][0]["name"], "notes");
  EXPECT_EQ(uploaded["attachments"][0]["kind"], "folder");
  EXPECT_EQ(uploaded["attachments"][0]["fileCount"], 2);
  const fs::path stored = data.path() / "attachments" / chat / uploaded["attachments"][0]["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(stored / "a.md")) << stored;
  EXPECT_TRUE(fs::is_regular_file(stored / "sub" / "b.txt")) << stored;
  EXPECT_EQ(steps["listing"].value("body", ""),
            R"({"tree":[{"path":"a.md","size":4,"mime":"text/markdown"},{"path":"sub/b.txt","size":2,"mime":"text/plain"}]})");
  EXPECT_EQ(steps["member"].value("body", ""), "b\n");

  // The probe runs where the interface's own files run: a pass below is no
  // accident of a browser that runs no script.
  const Json& control = steps["control"];
  EXPECT_EQ(control.value("title", ""), "ran") << driver.out;
  EXPECT_EQ(control.value("origin", ""), url(""));
  EXPECT_EQ(control.value("storage", ""), token);

  const Json& html = steps["html"];
  ASSERT_EQ(html.value("status", 0), 200) << driver.out;
  Json declared = veltrani::core::parse_json(html.value("body", "")).value_or(Json());
  EXPECT_EQ(declared["attachments"][0]["mime"], "text/html") << html;

  const Json& opened = steps["download"];
  EXPECT_EQ(opened.value("status", 0), 200) << driver.out;
  EXPECT_EQ(opened.value("contentType", ""), "text/html");
  EXPECT_EQ(opened.value("policy", ""), "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  EXPECT_EQ(opened.value("title", ""), "probe") << "the attachment's inline script ran";
  EXPECT_EQ(opened.value("origin", ""), "null") << "the attachment is not of the interface's origin";
  EXPECT_EQ(opened.value("storage", ""), "refused: SecurityError");
  EXPECT_TRUE(opened.contains("ran") && opened["ran"].is_null()) << "the interface's storage was written: " << opened;
}

}  // namespace
