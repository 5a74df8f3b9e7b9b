// A window host without a display: it keeps the windows asked for (their
// options) and the permission table, and records restarts.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/webview/app.h"
#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::testing {

// Stands in for the desktop app without an event loop: work that a real app would queue runs at
// once on the caller's thread, and exits and restarts are only noted in public fields for a test
// to read. Windows live as options keyed by label, which `create_window` fills and `window` looks
// up. Commands, isolation exemptions, messages and watched descriptors are dropped, so their
// callbacks never run.
class FakeApp final : public webview::App {
 public:
  webview::StateRegistry& state() override { return state_; }
  webview::Permissions& permissions() override { return permissions_; }
  std::shared_ptr<webview::Opener> opener() override { return opener_; }
  void set_opener(std::shared_ptr<webview::Opener> opener) override { opener_ = std::move(opener); }
  void register_scheme(const std::string& scheme, webview::SchemeHandler handler) override {
    schemes[scheme] = std::move(handler);
  }
  void set_command_handler(webview::CommandHandler) override {}
  void exempt_from_isolation(const std::string&) override {}
  std::expected<std::shared_ptr<webview::Window>, webview::Error> create_window(webview::WindowOptions o) override {
    // Checked before the label, so a refused window leaves no entry in `windows`.
    if (refuse_windows) return std::unexpected(webview::Error{"no display for windows"});
    if (windows.contains(o.label)) return std::unexpected(webview::Error{"exists"});
    auto w = std::make_shared<FakeWindow>(o.label);
    windows.emplace(o.label, std::move(o));
    return w;
  }
  std::shared_ptr<webview::Window> window(const std::string& label) override {
    if (!windows.contains(label)) return nullptr;
    // A new object on each call, so compare windows by label and not by pointer.
    return std::make_shared<FakeWindow>(label);
  }
  bool drag(const std::string&, const webview::DragEvent&) override { return false; }
  std::expected<int, webview::Error> run(std::function<std::expected<void, webview::Error>()> setup) override {
    // Returns as soon as `setup` does. Its error becomes the result of `run`.
    if (auto ok = setup(); !ok) return std::unexpected(ok.error());
    return 0;
  }
  // `work` has finished when this returns, so a caller must not hold a lock that `work` takes.
  void post(std::function<void()> work) override { work(); }
  void exit(int code) override { exited = code; }
  void request_restart() override { restart = true; }
  bool restart_requested() const override { return restart; }
  void show_message(const std::string&, const std::string&, webview::MessageKind, std::function<void()>) override {}
  void watch_fd(int, std::function<void()>) override {}

  std::map<std::string, webview::WindowOptions> windows;
  std::map<std::string, webview::SchemeHandler> schemes;
  bool refuse_windows = false;
  bool restart = false;
  std::optional<int> exited;

 private:
  webview::StateRegistry state_;
  webview::Permissions permissions_;
  std::shared_ptr<webview::Opener> opener_ = std::make_shared<RecordingOpener>();
};

}  // namespace veltrani::shell::testing
