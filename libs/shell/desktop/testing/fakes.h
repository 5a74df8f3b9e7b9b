// Windows, openers and answer channels that record what the commands did
// to them, and a scratch home with its own data folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/app.h"

namespace veltrani::shell::testing {

// A window without a screen: each setter leaves its argument in a public field for the test to
// read, and the getters answer what the constructor was given.
class FakeWindow final : public webview::Window {
 public:
  explicit FakeWindow(std::string label, double scale = 1, webview::PhysicalSize inner = {1180, 780})
      : label_(std::move(label)), scale_(scale), inner_(inner) {}

  std::string label() const override { return label_; }
  std::expected<void, webview::Error> set_zoom(double factor) override {
    // The refusal is tested before anything is recorded, so zoom keeps its earlier value after a
    // failed call; set_size treats resized the same way.
    if (refuse) return std::unexpected(webview::Error{*refuse});
    zoom = factor;
    return {};
  }
  std::expected<double, webview::Error> scale_factor() const override {
    if (refuse) return std::unexpected(webview::Error{*refuse});
    return scale_;
  }
  std::expected<webview::PhysicalSize, webview::Error> inner_size() const override {
    if (refuse) return std::unexpected(webview::Error{*refuse});
    return inner_;
  }
  std::expected<void, webview::Error> set_size(webview::LogicalSize size) override {
    if (refuse) return std::unexpected(webview::Error{*refuse});
    resized = size;
    return {};
  }
  // This call, set_focus and destroy succeed even while refuse is set.
  std::expected<void, webview::Error> unminimize() override { return {}; }
  std::expected<void, webview::Error> set_focus() override { return {}; }
  std::expected<void, webview::Error> destroy() override {
    destroyed = true;
    return {};
  }
  void emit(std::string_view event, std::string_view payload) override { emitted.emplace_back(event, payload); }

  std::optional<std::string> refuse;  // every window operation fails with it
  std::optional<double> zoom;
  std::optional<webview::LogicalSize> resized;
  bool destroyed = false;
  std::vector<std::pair<std::string, std::string>> emitted;  // event, payload

 private:
  std::string label_;
  double scale_;
  webview::PhysicalSize inner_;
};

class RecordingOpener final : public webview::Opener {
 public:
  std::expected<void, webview::Error> open(std::string_view target) override {
    // The task under test calls this from a blocking thread while the test may read from another,
    // hence the mutex.
    std::lock_guard lock(mutex_);
    opened_.emplace_back(target);
    // Checked after the target is recorded, so opened() lists failed attempts as well.
    if (fail) return std::unexpected(webview::Error{"no application"});
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Not covered by the mutex: set it while no open() can be running.
  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class RecordingReply final : public webview::Reply {
 public:
  // The prefix lets a test compare outcome and content in one string: resolving with {} leaves "ok
  // {}". A later answer replaces an earlier one.
  void resolve(std::string json) override { answer = "ok " + json; }
  void reject(std::string text) override { answer = "err " + text; }
  std::optional<std::string> answer;
};

// A temporary home whose data folder ($XDG_DATA_HOME) is its "data"; the
// variables are put back when it goes.
class ScratchHome {
 public:
  // The environment belongs to the whole process, so scratch homes that overlap must end in the
  // reverse order of their creation.
  ScratchHome() {
    std::string t = (std::filesystem::temp_directory_path() / "veltrani-desktop-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer it is given, which is why t is a modifiable string.
    path_ = ::mkdtemp(t.data());
    for (const char* name : {"HOME", "XDG_DATA_HOME", "VELTRANI_UI_DIST"}) {
      const char* v = ::getenv(name);
      // Unset is stored as no value and kept apart from empty, so the destructor knows whether to
      // set the variable or remove it. This has to run before the variables are changed below.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::unsetenv("VELTRANI_UI_DIST");
  }
  ~ScratchHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The path only; the constructor does not create this folder.
  std::filesystem::path data_dir() const { return path_ / "data" / "veltrani"; }

 private:
  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace veltrani::shell::testing
