// Files dragged onto the main window reach its page as "veltrani://drag"
// events, phase by phase, with their keys in order. A real window host on
// an X server the test starts; the drags are fed through the host's drag
// entry point, where the window's drag-and-drop signals arrive (a test tool
// cannot drag files between programs). Without Xvfb the test is skipped
// on a developer's machine and fails in CI (CI=true).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "api/testing/test_support.h"
#include "core/json.h"
#include "display/display.h"
#include "platform/webview/app.h"
#include "shell/desktop/attachments.h"

namespace veltrani::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPage = R"HTML(<!doctype html><title>drops</title>
<script>
const ipc = window.__VELTRANI_IPC__;
ipc.listen('veltrani://drag', (e) => ipc.invoke('report', { text: JSON.stringify(e.payload) }));
ipc.invoke('ready', {});
</script>)HTML";

TEST(Drops, EachPhaseReachesThePageWithItsKeysInOrder) {
  display::Xvfb x({.screen = "1280x1024x24", .tools = {}, .noreset = false});
  if (x.name.empty()) {
    if (display::in_ci()) FAIL() << x.why_not << " (needed in CI)";
    GTEST_SKIP() << x.why_not;
  }
  api::testing::TempDir dir;
  fs::create_directories(dir.path() / "cache");
  ::setenv("DISPLAY", x.name.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // WebKit's sandbox needs user namespaces a container may lack, and Xvfb
  // has no GPU: both switched off for the tests only.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const fs::path file = dir.path() / "notes.pdf", folder = dir.path() / "chapter";
  api::testing::write_file(file, "x");
  fs::create_directories(folder);
  const std::vector<std::string> paths{file.string(), folder.string()};

  auto created = webview::App::create("io.veltrani.drop-test");
  ASSERT_TRUE(created) << created.error().text;
  webview::App& app = **created;
  app.register_scheme("veltrani-test", [](const std::string&, const std::string&) {
    return webview::SchemeResponse{200, "text/html", std::string(kPage)};
  });
  app.permissions().set_known({"ready", "report"});
  app.permissions().add({"test", "main", "veltrani-test://localhost", {"ready", "report"}, {}});

  std::vector<std::string> reports;
  const std::size_t expected_reports = 7;
  app.set_command_handler([&](webview::Call call) {
    if (call.command == "ready") {
      // A drag that enters and leaves, then one that is dropped.
      using K = webview::DragEvent::Kind;
      for (auto event : {webview::DragEvent{K::Enter, paths}, webview::DragEvent{K::Over, {}},
                         webview::DragEvent{K::Over, {}}, webview::DragEvent{K::Leave, {}},
                         webview::DragEvent{K::Enter, paths}, webview::DragEvent{K::Over, {}},
                         webview::DragEvent{K::Drop, paths}}) {
        EXPECT_TRUE(app.drag("main", event));
      }
      EXPECT_FALSE(app.drag("other", webview::DragEvent{K::Over, {}}));
    } else {
      auto args = core::parse_json(call.args_json);
      reports.push_back(args && args->contains("text") ? (*args)["text"].get<std::string>() : call.args_json);
      if (reports.size() == expected_reports) app.exit(0);
    }
    call.reply->resolve("null");
    return true;
  });
  g_timeout_add_seconds(
      90, [](gpointer a) -> gboolean {
        static_cast<webview::App*>(a)->exit(2);
        return G_SOURCE_REMOVE;
      },
      &app);

  auto ran = app.run([&]() -> std::expected<void, webview::Error> {
    webview::WindowOptions options;
    options.label = "main";
    options.title = "drops";
    options.url = "veltrani-test://localhost/index.html";
    options.on_drag = [](webview::Window& w, const webview::DragEvent& e) { server::forward_drag(w, e); };
    auto window = app.create_window(std::move(options));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(*ran, 0) << "the page did not report every phase in time";

  const std::string list = core::dump_compact(core::Json(paths)).value();
  const std::string enter = R"({"kind":"enter","paths":)" + list + "}";
  const std::string drop =
      R"({"kind":"drop","paths":)" + list + R"(,"dirs":[)" + core::dump_compact(core::Json(folder.string())).value() + "]}";
  EXPECT_EQ(reports, (std::vector<std::string>{enter, R"({"kind":"over"})", R"({"kind":"over"})", R"({"kind":"leave"})",
                                                enter, R"({"kind":"over"})", drop}));
  // The host and its web views are left to the process's end, as the
  // program does.
  created->release();
}

}  // namespace
}  // namespace veltrani::shell
