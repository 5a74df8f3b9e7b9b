// The window host alone: one window "main" of the desktop program's size on
// a page of its own scheme, the same page the desktop program's start-up is
// timed with (its load event asks the opener to open an address, which the
// run's xdg-open writes down). No core, no data folder: what is left is the
// web view's own first load, libraries and helper processes included.
// Ends on SIGTERM.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform/webview/app.h"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><title>bench</title>
<script>
window.addEventListener('load', () => {
  window.__VELTRANI_IPC__.invoke('plugin:opener|open_url', { url: 'https://loaded.invalid/' });
});
</script>)HTML";

}  // namespace

int main() {
  using namespace veltrani::webview;
  auto created = App::create("io.veltrani.bench-webview");
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text.c_str());
    return 1;
  }
  App& app = *created->release();
  app.register_scheme("velbench", [](const std::string&, const std::string&) {
    return SchemeResponse{200, "text/html", kPage};
  });
  app.permissions().set_known({"plugin:opener|open_url"});
  app.permissions().add({"bench", "main", "velbench://localhost", {"plugin:opener|open_url"}, {"https://*"}});
  auto ran = app.run([&]() -> std::expected<void, Error> {
    WindowOptions window;
    window.label = "main";
    window.title = "Veltrani";
    window.url = "velbench://localhost/";
    window.inner = {1180, 780};
    window.min = LogicalSize{640, 480};
    window.background = {236, 230, 218, 255};
    auto made = app.create_window(std::move(window));
    if (!made) return std::unexpected(made.error());
    return {};
  });
  std::fflush(nullptr);
  ::_exit(ran ? *ran : 1);
}
