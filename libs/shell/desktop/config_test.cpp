/*
 * Checks the permission tables from the names up to the host's verdicts: the derived ids, the
 * grants made from the main window's and the verification pages' capabilities, and the answers the
 * filled table then gives. The main capability comes from the remote module, which fills in
 * windows and permissions, while the test supplies the identifier and the origin.
 */
#include "shell/desktop/config.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "shell/desktop/remote.h"

namespace veltrani::shell::config {
namespace {

TEST(Config, ManifestHasAnAllowAndADenyForEachCommand) {
  const auto& manifest = permission_manifest();
  // Thirteen commands with two entries each; the positions checked below shift when a command is
  // added in the middle of the list.
  ASSERT_EQ(manifest.size(), 26u);
  EXPECT_EQ(manifest[0].id, "allow-open-attachment");
  EXPECT_EQ(manifest[1].id, "deny-open-attachment");
  EXPECT_EQ(manifest[2].id, "allow-open-logs-folder");
  EXPECT_EQ(manifest[2].command, "open_logs_folder");
  EXPECT_EQ(manifest[7].id, "deny-remote-disconnect");
  EXPECT_EQ(manifest[25].id, "deny-widen-window");
  EXPECT_FALSE(manifest[25].allow);
  EXPECT_EQ(kVersion, "1.0.1");
  EXPECT_EQ(kIdentifier, "io.veltrani.app");
  auto updater = updater_settings();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/releases/latest.json"));
  // Holds for a key of this length only: a build that sets a longer or shorter
  // VELTRANI_UPDATER_PUBKEY fails here.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_TRUE(updater.require_signed_version);
}

TEST(MainCapability, GrantsTwelveCommandsAndTheHostOperationsInOrder) {
  Capability cap{"main-remote", {}, {"http://127.0.0.1:8123"}, {}};
  remote::main_capability(cap);
  ASSERT_EQ(cap.windows, std::vector<std::string>{"main"});
  std::vector<std::string> ids;
  for (const auto& p : cap.permissions) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "core:default", "allow-widen-window", "allow-set-zoom", "dialog:allow-open", "allow-open-attachment",
                     "allow-open-logs-folder", "allow-update-check", "allow-update-download", "allow-update-install",
                     "allow-remote-status", "allow-remote-save", "allow-remote-test", "allow-remote-connect",
                     "allow-remote-disconnect", "opener:allow-open-url"}));
  EXPECT_EQ(cap.permissions.back().allow_urls, (std::vector<std::string>{"https://*", "http://*"}));

  auto grants = grants_of(cap);
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 1u);
  const auto& g = (*grants)[0];
  EXPECT_EQ(g.label_pattern, "main");
  EXPECT_EQ(g.origin, "http://127.0.0.1:8123");
  // Fifteen permission ids give fourteen commands, since "core:default" is passed over.
  EXPECT_EQ(g.commands.size(), 14u);  // twelve commands, the file dialog and the opener
  EXPECT_EQ(std::count(g.commands.begin(), g.commands.end(), "verify_report"), 0);
}

TEST(Grants, MakeTheWindowTableOfTheProgram) {
  webview::Permissions table;
  table.set_known(known_commands());
  Capability main{"main-remote", {}, {"http://127.0.0.1:8123"}, {}};
  remote::main_capability(main);
  for (const auto& cap : {main, verify_capability()}) {
    auto grants = grants_of(cap);
    ASSERT_TRUE(grants) << grants.error();
    for (auto& g : *grants) table.add(g);
  }
  using webview::Verdict;
  const std::string core = "http://127.0.0.1:8123";
  for (const auto& command : window_commands()) {
    // The two windows share no command: "verify_report" belongs to the verification pages alone
    // and the other twelve to the main window.
    Verdict from_main = command == "verify_report" ? Verdict::NotAllowed : Verdict::Allowed;
    EXPECT_EQ(table.check("main", core, command), from_main) << command;
    Verdict from_verify = command == "verify_report" ? Verdict::Allowed : Verdict::NotAllowed;
    EXPECT_EQ(table.check("verify-0", std::string(kLocalOrigin), command), from_verify) << command;
    // A window or origin without a grant gets Unknown, even for a real command; NotAllowed is for
    // callers that hold a grant lacking it. The host name counts as written, so localhost isn't
    // 127.0.0.1.
    EXPECT_EQ(table.check("popup", core, command), Verdict::Unknown) << command;
    EXPECT_EQ(table.check("main", "http://localhost:8123", command), Verdict::Unknown) << command;
  }
  EXPECT_EQ(table.check("main", core, std::string(kOpenUrl)), Verdict::Allowed);
  EXPECT_EQ(table.check("main", core, std::string(kOpenDialog)), Verdict::Allowed);
  EXPECT_EQ(table.check("verify-0", std::string(kLocalOrigin), std::string(kOpenUrl)), Verdict::NotAllowed);
  EXPECT_EQ(table.check("main", core, "nope"), Verdict::Unknown);
}

TEST(Grants, RefuseWhatTheManifestDoesNotDefine) {
  Capability cap{"bad", {"main"}, {}, {Permission{"allow-launch-rockets", {}}}};
  EXPECT_EQ(grants_of(cap).error(), "unknown permission allow-launch-rockets");
  // No permissions are listed, so the refusal can come only from the URL: "about:blank" has no
  // origin a grant could name.
  Capability no_origin{"bad", {"main"}, {"about:blank"}, {}};
  EXPECT_FALSE(grants_of(no_origin));
  // A deny permission grants nothing.
  Capability deny{"d", {"main"}, {}, {Permission{"deny-set-zoom", {}}}};
  auto grants = grants_of(deny);
  ASSERT_TRUE(grants);
  // The grant itself is still made, for "main" and the program's own origin; only its command list
  // is empty.
  EXPECT_TRUE((*grants)[0].commands.empty());
}

}  // namespace
}  // namespace veltrani::shell::config
