// What the program's commands may do to a window, apart from how the host
// draws it: tests hand the commands windows of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::webview {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One phase of files dragged from the desktop over a window. The paths are
// the ones the desktop handed over (enter and drop only).
struct DragEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Over;
  std::vector<std::string> paths;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // 1.0 is the page's natural size.
  virtual std::expected<void, Error> set_zoom(double factor) = 0;
  virtual std::expected<double, Error> scale_factor() const = 0;
  virtual std::expected<PhysicalSize, Error> inner_size() const = 0;
  virtual std::expected<void, Error> set_size(LogicalSize size) = 0;
  virtual std::expected<void, Error> unminimize() = 0;
  virtual std::expected<void, Error> set_focus() = 0;
  // Queued to the event loop, without asking the page: the window is gone
  // after the current call has returned.
  virtual std::expected<void, Error> destroy() = 0;
  // Hands `payload_json` to the page's listeners of `event`.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// Opens an address or a path with the user's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, Error> open(std::string_view target) = 0;
};

}  // namespace veltrani::webview
