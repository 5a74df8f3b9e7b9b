// Hidden verification: the background agents' demonstration pages are run,
// and their SVG drawings rasterised, in off-screen windows of the desktop
// program. A page reports about itself through "verify_report"; the inbox
// hands the report to the run waiting for that window; the page store is
// what the "velverify" scheme serves each verification window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/subagents/verify.h"
#include "core/json.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/split_channel.h"
#include "platform/rt/task.h"
#include "platform/webview/app.h"

namespace veltrani::shell {

struct VerifyPayload {
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> failed_requests;
  std::optional<std::string> probe_value;
  std::optional<std::string> probe_error;
  std::optional<std::string> png;
  std::optional<std::string> error;

  // An object read key by key (unknown keys skipped, a repeated key
  // refused), or an array of the values in that order (seven at most).
  static std::expected<VerifyPayload, std::string> from_json(const core::Json& value);
};

// One-shot hand-over of a page's report to the run waiting for its window.
class ReportInbox {
 public:
  // The receiving half for `label`. A registration already there is
  // dropped, so its waiter learns that its page vanished.
  rt::OneShotReceiver<VerifyPayload> register_label(const std::string& label);
  // False (and the payload dropped) when nobody waits for `label`.
  bool deliver(const std::string& label, VerifyPayload payload);
  void forget(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, rt::OneShotSender<VerifyPayload>> waiting_;
};

struct PageOpenError {
  enum class Kind { NotReady, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// Opens and closes the verification windows.
class HiddenPageHost {
 public:
  virtual ~HiddenPageHost() = default;
  // Done once the window exists and loads the page; the page itself may
  // still be running. An empty `init_script` means none.
  virtual rt::Task<std::expected<void, PageOpenError>> open(std::string label, std::string html,
                                                            std::string init_script) = 0;
  // Closes the window if there is one and drops the page, in every case.
  virtual void close(const std::string& label) = 0;
};

// The host on the desktop program's window host; also the page store of
// the "velverify" scheme.
class ShellPageHost final : public HiddenPageHost {
 public:
  static constexpr std::string_view kNotStarted = "the GTK window host has not started yet";
  static constexpr std::string_view kPageAddress = "velverify://localhost/";

  // Once, from the window host's set-up step; verifications before it fail
  // as not ready.
  void attach(webview::App& app);

  rt::Task<std::expected<void, PageOpenError>> open(std::string label, std::string html,
                                                    std::string init_script) override;
  void close(const std::string& label) override;

  // 200 with the label's page, or 404 "no verification page for this
  // webview"; the address asked for is not looked at.
  webview::SchemeResponse protocol_response(const std::string& label) const;
  std::optional<std::string> page_for(const std::string& label) const;
  // What open stores (a page for a window made some other way).
  void put(const std::string& label, std::string page);
  static webview::SchemeResponse plain(int status, std::string text);

  // What the verification windows are made of (tests look at it).
  static webview::WindowOptions window_options(const std::string& label, std::string init_script);

 private:
  void remove_page(const std::string& label);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::atomic<webview::App*> app_{nullptr};
};

// A text as a JavaScript string literal that is also safe inside an HTML
// script element: every "<" and both line separators escaped. Text that
// is not UTF-8 gives the empty literal.
std::string js_string(std::string_view text);

// The probe script injected into a demonstration page before its own
// scripts: it collects the page's errors and failed loads, evaluates the
// probe, and reports `settle_ms` after "load" (and in any case 10 s later).
std::string demo_init_script(std::uint64_t settle_ms, const std::optional<std::string>& probe);

// The page that rasterises `svg` on a canvas and reports the PNG.
std::string svg_page(std::string_view svg);

class HiddenWebviewVerify final : public agents::subagents::VerifyRunner {
 public:
  // Each verification costs a web process: at most this many run at once,
  // the others wait for a slot within their own time.
  static constexpr std::size_t kMaxRunning = 4;

  HiddenWebviewVerify(std::shared_ptr<HiddenPageHost> host, std::uint64_t settle_ms, std::uint64_t first_id,
                      std::shared_ptr<ReportInbox> inbox, std::chrono::milliseconds wait);

  rt::Task<std::expected<agents::subagents::VerifyReport, agents::subagents::VerifyError>> run_demo(
      std::string html, std::optional<std::string> probe) override;
  rt::Task<std::expected<agents::subagents::RenderedPng, agents::subagents::VerifyError>> screenshot_svg(
      std::string svg) override;

 private:
  rt::Task<std::expected<VerifyPayload, agents::subagents::VerifyError>> run_page(std::string html,
                                                                                  std::string init_script);
  rt::Task<std::expected<VerifyPayload, agents::subagents::VerifyError>> run_labelled(std::string label,
                                                                                      std::string html,
                                                                                      std::string init_script,
                                                                                      rt::Duration left);

  std::shared_ptr<HiddenPageHost> host_;
  std::uint64_t settle_ms_;
  std::atomic<std::uint64_t> next_id_;
  std::shared_ptr<ReportInbox> inbox_;
  std::chrono::milliseconds wait_;
  rt::Semaphore slots_{kMaxRunning};
};

}  // namespace veltrani::shell
