// What only a browser engine can do for the background agents: load a
// demonstration page and report how it ran (VerifyRunner::run_demo), and
// turn an SVG into a PNG (VerifyRunner::screenshot_svg, or natively through
// SvgRenderer). The desktop program hands in its hidden web-view runner;
// the headless server has none and uses the Unavailable implementations,
// which answer at once without any work. Both interfaces are shared and
// called from many job tasks at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/task.h"

namespace veltrani::agents::subagents {

struct VerifyReport {
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> failed_requests;
  // The probe expression's value as text, when one was given and it did
  // not throw.
  std::optional<std::string> probe_value;

  // No console error, page error or failed request; the probe plays no part.
  bool clean() const { return console_errors.empty() && page_errors.empty() && failed_requests.empty(); }
};

struct VerifyError {
  enum class Kind { Unavailable, RunFailed };
  Kind kind = Kind::Unavailable;
  std::string message;

  // "the verification runner is unavailable: {message}" /
  // "the verification run failed: {message}".
  std::string text() const;
};

struct RenderedPng {
  std::string media_type = "image/png";
  std::string base64;  // no data-URL prefix
};

class VerifyRunner {
 public:
  virtual ~VerifyRunner() = default;
  virtual rt::Task<std::expected<VerifyReport, VerifyError>> run_demo(std::string html,
                                                                     std::optional<std::string> probe) = 0;
  virtual rt::Task<std::expected<RenderedPng, VerifyError>> screenshot_svg(std::string svg) = 0;
};

class SvgRenderer {
 public:
  virtual ~SvgRenderer() = default;
  // None when native rasterisation works, else why not.
  virtual std::optional<std::string> availability() const = 0;
  virtual std::expected<RenderedPng, std::string> render(const std::string& svg) const = 0;
};

class UnavailableVerifyRunner final : public VerifyRunner {
 public:
  static constexpr std::string_view kMessage =
      "no hidden-webview runner is wired into this build (the runner ships with the desktop shell)";

  rt::Task<std::expected<VerifyReport, VerifyError>> run_demo(std::string html,
                                                             std::optional<std::string> probe) override;
  rt::Task<std::expected<RenderedPng, VerifyError>> screenshot_svg(std::string svg) override;
};

class UnavailableSvgRenderer final : public SvgRenderer {
 public:
  static constexpr std::string_view kMessage =
      "no SVG render path exists in this build (native rasterizer and webview fallback both absent)";

  std::optional<std::string> availability() const override { return std::string(kMessage); }
  std::expected<RenderedPng, std::string> render(const std::string&) const override {
    return std::unexpected(std::string(kMessage));
  }
};

}  // namespace veltrani::agents::subagents
