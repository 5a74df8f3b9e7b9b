/*
 * Loads HTML or an SVG into a hidden window, waits for the page's script to report what happened,
 * and turns that report into a result. run_demo and screenshot_svg prepare the page, run_page
 * waits for a free slot and makes a fresh label, and run_labelled registers the label, opens the
 * window and waits. The label ties the parts together: ShellPageHost keeps the page text and the
 * window under it, and ReportInbox hands a payload to the run waiting under it. A label must be
 * registered before its window opens and given up on each way out, or its page or waiting entry
 * stays behind.
 */
#include "shell/desktop/verify.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/race.h"
#include "platform/webview/shim.h"

namespace veltrani::shell {

namespace {

using core::Json;

// Items are appended as they are read, so a bad item in the middle leaves the earlier ones in
// `out`; from_json drops the whole payload in that case. Unlike read_text, null is refused here.
std::expected<void, std::string> read_list(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence") + " at `" + std::string(key) + "`");
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(core::json::invalid_type(item, "a string") + " at `" + std::string(key) + "`");
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Null leaves `out` unset, so a null field and a missing one give the same payload.
std::expected<void, std::string> read_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string") + " at `" + std::string(key) + "`");
  out = v.get<std::string>();
  return {};
}

// The order matters twice: it gives the positions in the array form of a payload, and its indexes
// are the case numbers of read_field. A new key needs a place in both.
constexpr std::array<std::string_view, 7> kKeys{"consoleErrors", "pageErrors", "failedRequests", "probeValue",
                                                "probeError",    "png",        "error"};

// The default case stands for index 6, "error". Callers keep the index below kKeys.size(), as any
// larger one would land there too.
std::expected<void, std::string> read_field(VerifyPayload& p, std::size_t index, const Json& v) {
  switch (index) {
    case 0: return read_list(v, kKeys[0], p.console_errors);
    case 1: return read_list(v, kKeys[1], p.page_errors);
    case 2: return read_list(v, kKeys[2], p.failed_requests);
    case 3: return read_text(v, kKeys[3], p.probe_value);
    case 4: return read_text(v, kKeys[4], p.probe_error);
    case 5: return read_text(v, kKeys[5], p.png);
    default: return read_text(v, kKeys[6], p.error);
  }
}

}  // namespace

// Takes an object with named fields or an array in kKeys order. The array may be short: [["a"],
// ["b"]] sets console_errors and page_errors and leaves the other five fields at their defaults,
// and an empty array gives an empty payload.
std::expected<VerifyPayload, std::string> VerifyPayload::from_json(const Json& value) {
  VerifyPayload p;
  if (value.is_array()) {
    // Without this bound an eighth element would reach read_field's default case and overwrite
    // `error`.
    if (value.size() > kKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 7 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = read_field(p, i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return p;
  }
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "a VerifyPayload"));
  // Checked before any field is read, because the loop below would not notice a repeat: read_list
  // would append to the first list and read_text would overwrite the first text.
  if (auto repeated = core::json::first_repeated_key(value)) return std::unexpected(core::json::duplicate_field(*repeated));
  for (const auto& [key, v] : value.items()) {
    // A key that matches none of the names is ignored, and a name that never appears keeps its
    // default value.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key != kKeys[i]) continue;
      if (auto ok = read_field(p, i, v); !ok) return std::unexpected(ok.error());
    }
  }
  return p;
}

// Makes a new channel, keeps the sending end under the label and returns the receiving end.
// Registering a label that is already waiting replaces the earlier sender, so the earlier receiver
// can no longer get a report.
rt::OneShotReceiver<VerifyPayload> ReportInbox::register_label(const std::string& label) {
  auto [sender, receiver] = rt::oneshot<VerifyPayload>();
  // Declared outside the locked block so that a replaced sender is destroyed after the mutex is
  // released; whatever its destruction sets off does not run under the lock.
  std::optional<rt::OneShotSender<VerifyPayload>> displaced;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(label);
    if (it != waiting_.end()) {
      displaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    } else {
      waiting_.emplace(label, std::move(sender));
    }
  }
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(receiver);
}

// Hands the payload to the run waiting under the label. The entry is removed first, so a label
// accepts one delivery: a second report, or one after forget, finds nothing and returns false.
// Otherwise the answer is what the channel's send returns.
bool ReportInbox::deliver(const std::string& label, VerifyPayload payload) {
  std::optional<rt::OneShotSender<VerifyPayload>> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(label);
    if (it == waiting_.end()) return false;
    waiting.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  // Sent after the lock is released, so a receiver that resumes at once can call back into the
  // inbox.
  return waiting->send(std::move(payload));
}

// An unknown label is no error, which lets run_labelled call this even after deliver has removed
// the entry.
void ReportInbox::forget(const std::string& label) {
  // Must stay above the lock: locals are destroyed in reverse order, so the sender goes only after
  // the mutex is unlocked.
  std::optional<rt::OneShotSender<VerifyPayload>> dropped;
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(label);
  if (it == waiting_.end()) return;
  dropped.emplace(std::move(it->second));
  waiting_.erase(it);
}

namespace {

constexpr std::string_view kVerifyTarget = "veltrani_shell::verify";

// A verification page may only ever show its own page (and empty frames).
bool verification_navigation(const std::string& url) {
  return url.starts_with(ShellPageHost::kPageAddress) || url == "about:blank" || url == "about:srcdoc";
}

}  // namespace

// The first app attached stays. The exchange succeeds only while the pointer is null, so later
// calls change nothing. The pointer is not owned, so the app must outlive its use here.
void ShellPageHost::attach(webview::App& app) {
  webview::App* none = nullptr;
  app_.compare_exchange_strong(none, &app);
}

// Every window gets the same address; what sets its page apart is the label, under which
// protocol_response looks up the text.
webview::WindowOptions ShellPageHost::window_options(const std::string& label, std::string init_script) {
  webview::WindowOptions o;
  o.label = label;
  o.title = "Veltrani verification";
  o.url = std::string(kPageAddress);
  o.inner = {900, 700};
  o.visible = false;
  o.focused = false;
  o.offscreen = true;
  o.isolated = true;
  o.init_script = std::move(init_script);
  // The handlers keep their own copy of the label because they are called long after this
  // function's reference has ended.
  o.on_navigation = [label](const std::string& url) {
    if (verification_navigation(url)) return true;
    logging::warn(kVerifyTarget, "blocked a navigation of a verification page", {{"label", label}, {"url", url}});
    return false;
  };
  o.on_new_window = [label](const std::string& url) {
    logging::warn(kVerifyTarget, "denied a new window of a verification page", {{"label", label}, {"url", url}});
  };
  return o;
}

// Stores the page, has the host's loop create the window and waits for its answer. On success the
// page stays stored until close; on failure it is removed again here.
rt::Task<std::expected<void, PageOpenError>> ShellPageHost::open(std::string label, std::string html,
                                                                 std::string init_script) {
  webview::App* app = app_.load();
  if (!app) co_return std::unexpected(PageOpenError{PageOpenError::Kind::NotReady, std::string(kNotStarted)});
  // Stored before the window is requested, since the window may ask for its page as soon as it
  // exists and protocol_response answers 404 for a label without one.
  put(label, std::move(html));
  // Windows are made on the host's loop; this task waits for the outcome.
  auto [sender, receiver] = rt::oneshot<std::optional<std::string>>();
  // The posted closure shares ownership of the sender and the options, so both stay valid even if
  // the caller's timeout gives up on this task before the loop runs the closure.
  auto reply = std::make_shared<rt::OneShotSender<std::optional<std::string>>>(std::move(sender));
  auto options = std::make_shared<webview::WindowOptions>(window_options(label, std::move(init_script)));
  app->post([app, options, reply] {
    auto made = app->create_window(std::move(*options));
    reply->send(made ? std::nullopt : std::optional<std::string>(made.error().text));
  });
  // Two levels of optional: an empty outer one means the sender went away without answering, a
  // text in the inner one is the creation error, and an empty inner one means the window was made.
  std::optional<std::optional<std::string>> outcome = co_await receiver.recv();
  std::optional<std::string> failure;
  if (!outcome) failure = "the window host stopped";
  else if (*outcome) failure = **outcome;
  if (failure) {
    // run_labelled does not call close after a failed open, so the stored page would remain if it
    // were not removed here.
    remove_page(label);
    co_return std::unexpected(PageOpenError{PageOpenError::Kind::Failed, "hidden window creation failed: " + *failure});
  }
  co_return std::expected<void, PageOpenError>{};
}

// The window is destroyed later on the host's loop, while the page text is removed at once. The
// window is looked up inside the posted closure, so one that never came to exist or is already
// gone is passed over.
void ShellPageHost::close(const std::string& label) {
  if (webview::App* app = app_.load()) {
    app->post([app, label] {
      if (auto window = app->window(label)) (void)window->destroy();
    });
  }
  remove_page(label);
}

void ShellPageHost::put(const std::string& label, std::string page) {
  std::lock_guard lock(mutex_);
  pages_[label] = std::move(page);
}

void ShellPageHost::remove_page(const std::string& label) {
  std::lock_guard lock(mutex_);
  pages_.erase(label);
}

// Returns a copy, so the caller can use the text without the lock while close removes the
// original.
std::optional<std::string> ShellPageHost::page_for(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

webview::SchemeResponse ShellPageHost::plain(int status, std::string text) {
  return {status, "text/plain", std::move(text)};
}

webview::SchemeResponse ShellPageHost::protocol_response(const std::string& label) const {
  auto page = page_for(label);
  if (!page) return plain(404, "no verification page for this webview");
  return {200, "text/html; charset=utf-8", std::move(*page)};
}

// Gives a complete JavaScript literal, quotes included, ready to stand in a script. Text that is
// not valid UTF-8 becomes an empty literal instead of an error.
std::string js_string(std::string_view text) {
  if (!core::utf8::is_valid(text)) return "\"\"";
  return webview::js_string(text);
}

namespace {

// Keeps setTimeout and the bridge before page code can replace them, then wraps console.error and
// fetch. The error listener captures because resource load errors do not bubble. Lists stop at 100
// entries of 2000 characters. The report is timed twice: SETTLE after load, and SETTLE + 10000 ms
// from the start in case load never comes. With SETTLE 500 that is load + 500 ms and 10500 ms; the
// inbox takes only the first. The indirect eval runs the probe in global scope.
constexpr std::string_view kProbeScript = R"JS((() => {
  const PROBE = @PROBE@;
  const SETTLE = @SETTLE@;
  const later = window.setTimeout.bind(window);
  const bridge = window.__VELTRANI_IPC__;
  const R = { consoleErrors: [], pageErrors: [], failedRequests: [], probeValue: null, probeError: null, png: null, error: null };
  const push = (list, value) => {
    if (list.length >= 100) return;
    let text;
    try { text = String(value); } catch (e) { text = 'unprintable value'; }
    list.push(text.slice(0, 2000));
  };
  const asText = (value) => {
    if (typeof value === 'string') return value;
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      try { return String(value); } catch (e2) { return 'unprintable value'; }
    }
  };
  const previous = console.error;
  console.error = function (...args) {
    push(R.consoleErrors, args.map(asText).join(' '));
    return previous.apply(console, args);
  };
  window.addEventListener('error', (e) => {
    const target = e.target;
    if (target && target !== window && target.nodeType === 1 && (target.src || target.href)) {
      push(R.failedRequests, target.src || target.href);
      return;
    }
    push(R.pageErrors, e.message || 'uncaught error');
  }, true);
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e.reason;
    push(R.pageErrors, 'unhandled rejection: ' + (reason && reason.message ? reason.message : reason));
  });
  if (typeof window.fetch === 'function') {
    const fetch = window.fetch;
    window.fetch = function (...args) {
      return fetch.apply(window, args).then((response) => {
        if (!response.ok) push(R.failedRequests, (response.url || String(args[0])) + ' -> ' + response.status);
        return response;
      }, (error) => {
        push(R.failedRequests, String(args[0]) + ' -> ' + error);
        throw error;
      });
    };
  }
  const report = () => {
    if (PROBE !== null) {
      try {
        const value = (0, eval)(PROBE);
        R.probeValue = value === undefined ? 'undefined' : typeof value === 'string' ? value : JSON.stringify(value);
      } catch (e) {
        R.probeError = e && e.message !== undefined ? String(e.message) : String(e);
      }
    }
    try {
      const ipc = bridge || window.__VELTRANI_IPC__;
      if (ipc && typeof ipc.invoke === 'function') ipc.invoke('verify_report', { payload: R }).catch(() => {});
    } catch (e) {}
  };
  const arm = () => later(report, SETTLE);
  if (document.readyState === 'complete') arm();
  else window.addEventListener('load', arm);
  later(report, SETTLE + 10000);
})();
)JS";

// Draws the SVG on a white canvas and sends either a PNG or an error; `sent` lets only the first
// outcome through, including the 15 s timer's. Without a usable natural size, width and height
// come from the attributes, then the viewBox: "0 0 400 200" gives 400 x 200. With none of these it
// is 800 x 600, the height being three quarters of the width. "100%" is not a number and also
// falls back. Each side is rounded and kept within 1 to 4096.
constexpr std::string_view kSvgPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;padding:0;background:#fff}</style></head>
<body><script>
(() => {
  const SVG = @SVG@;
  let sent = false;
  const send = (png, error) => {
    if (sent) return;
    sent = true;
    let failure = null;
    if (error !== null && error !== undefined) {
      try { failure = String(error).slice(0, 2000); } catch (e) { failure = 'unprintable error'; }
    }
    const payload = { consoleErrors: [], pageErrors: [], failedRequests: [], probeValue: null, probeError: null,
                      png: png === null || png === undefined ? null : String(png), error: failure };
    try {
      const ipc = window.__VELTRANI_IPC__;
      if (ipc && typeof ipc.invoke === 'function') ipc.invoke('verify_report', { payload }).catch(() => {});
    } catch (e) {}
  };
  const cap = (n, fallback) => {
    let v = Number(n);
    if (!Number.isFinite(v) || v <= 0) v = fallback;
    return Math.min(4096, Math.max(1, Math.round(v)));
  };
  const messageOf = (e) => (e && e.message ? e.message : e);
  setTimeout(() => send(null, 'rasterization timed out in-page'), 15000);
  try {
    const image = new Image();
    image.onload = () => {
      try {
        let width = image.naturalWidth;
        let height = image.naturalHeight;
        const root = new DOMParser().parseFromString(SVG, 'image/svg+xml').documentElement;
        // A drawing without any size gets the engine's default object size
        // (300 x 150) as its natural size: that is no size of its own.
        const sized = ['width', 'height', 'viewBox'].some((name) => root.hasAttribute(name));
        if (!width || !height || !sized) {
          const box = (root.getAttribute('viewBox') || '').split(/[\s,]+/).filter((part) => part !== '');
          width = root.getAttribute('width') || box[2];
          height = root.getAttribute('height') || box[3];
        }
        width = cap(width, 800);
        height = cap(height, Math.round(width * 0.75));
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        context.fillStyle = '#ffffff';
        context.fillRect(0, 0, width, height);
        context.drawImage(image, 0, 0, width, height);
        const url = canvas.toDataURL('image/png');
        const prefix = 'data:image/png;base64,';
        if (url.startsWith(prefix)) send(url.slice(prefix.length), null);
        else send(null, 'rasterization produced no PNG');
      } catch (e) {
        send(null, messageOf(e));
      }
    };
    image.onerror = () => send(null, 'the SVG failed to decode as an image');
    image.src = URL.createObjectURL(new Blob([SVG], { type: 'image/svg+xml' }));
  } catch (e) {
    send(null, messageOf(e));
  }
})();
</script></body></html>
)HTML";

// Replaces the first occurrence only. The name must be in the template: otherwise find gives npos
// and replace throws std::out_of_range.
std::string fill(std::string_view templ, std::string_view name, const std::string& value) {
  std::string out(templ);
  auto at = out.find(name);
  out.replace(at, name.size(), value);
  return out;
}

using agents::subagents::RenderedPng;
using agents::subagents::VerifyError;
using agents::subagents::VerifyReport;

// For runs that were tried and went wrong; a host that is not ready is reported as Unavailable in
// run_labelled instead.
VerifyError failed(std::string text) { return VerifyError{VerifyError::Kind::RunFailed, std::move(text)}; }

}  // namespace

// Without a probe PROBE is the JavaScript null, which makes the script skip the evaluation. A
// probe goes in as a string literal and is evaluated only when the report is made: "1+1" comes
// back as the probe value "2".
std::string demo_init_script(std::uint64_t settle_ms, const std::optional<std::string>& probe) {
  std::string script = fill(kProbeScript, "@PROBE@", probe ? js_string(*probe) : std::string("null"));
  return fill(script, "@SETTLE@", std::to_string(settle_ms));
}

std::string svg_page(std::string_view svg) { return fill(kSvgPage, "@SVG@", js_string(svg)); }

// `inbox` must be the one that page reports are delivered to; with any other, a run would wait
// until its time is up. `wait` limits a whole run, queueing included.
HiddenWebviewVerify::HiddenWebviewVerify(std::shared_ptr<HiddenPageHost> host, std::uint64_t settle_ms,
                                         std::uint64_t first_id, std::shared_ptr<ReportInbox> inbox,
                                         std::chrono::milliseconds wait)
    : host_(std::move(host)), settle_ms_(settle_ms), next_id_(first_id), inbox_(std::move(inbox)), wait_(wait) {}

// One time budget covers both the wait for a slot and the page itself: with a wait of 30 s, 12 s
// spent queueing leave 18 s for opening and reporting.
rt::Task<std::expected<VerifyPayload, VerifyError>> HiddenWebviewVerify::run_page(std::string html,
                                                                                  std::string init_script) {
  const auto deadline = rt::Clock::now() + wait_;
  // The permit lives in this coroutine's frame until run_labelled has finished, so the slot is not
  // free for another run before this one has asked for its window to be closed.
  std::expected<rt::Semaphore::Permit, rt::WaitError> slot = co_await rt::with_timeout(slots_.acquire(), wait_);
  if (!slot) {
    co_return std::unexpected(
        failed(fmt::format("the verification page did not report within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(wait_).count())));
  }
  // Each run takes the next number, so a late report from an earlier page cannot be delivered to
  // this run. Starting from 7, the labels are "verify-7", "verify-8" and so on.
  std::string label = "verify-" + std::to_string(next_id_.fetch_add(1));
  rt::Duration left = deadline - rt::Clock::now();
  auto result = co_await run_labelled(std::move(label), std::move(html), std::move(init_script), left);
  co_return result;
}

// Runs one page under its label. `left` is what remains of the budget, while the timeout text
// names the full wait_, which is the limit the caller knows.
rt::Task<std::expected<VerifyPayload, VerifyError>> HiddenWebviewVerify::run_labelled(std::string label,
                                                                                      std::string html,
                                                                                      std::string init_script,
                                                                                      rt::Duration left) {
  const auto deadline = rt::Clock::now() + left;
  const std::string timed_out = fmt::format("the verification page did not report within {} s",
                                            std::chrono::duration_cast<std::chrono::seconds>(wait_).count());
  // Registered before the window exists: a report can never come unregistered.
  rt::OneShotReceiver<VerifyPayload> receiver = inbox_->register_label(label);
  std::expected<std::expected<void, PageOpenError>, rt::WaitError> opened =
      co_await rt::with_timeout(host_->open(label, std::move(html), std::move(init_script)), left);
  // The time ran out while opening, so the page is already stored and the window may exist or
  // still be on its way. Both the host and the inbox have to let go of the label.
  if (!opened) {
    host_->close(label);
    inbox_->forget(label);
    co_return std::unexpected(failed(timed_out));
  }
  // The host reported the failure itself and keeps no page for the label, so only the inbox entry
  // is left to remove.
  if (!*opened) {
    inbox_->forget(label);
    const PageOpenError& e = opened->error();
    if (e.kind == PageOpenError::Kind::NotReady) {
      co_return std::unexpected(
          VerifyError{VerifyError::Kind::Unavailable, "the hidden-webview host is not ready: " + e.text});
    }
    co_return std::unexpected(failed("the hidden page could not open: " + e.text));
  }
  // Opening may have used up the time; the floor of zero keeps a negative duration out of the
  // timeout.
  rt::Duration remaining = std::max(rt::Duration::zero(), deadline - rt::Clock::now());
  std::expected<std::optional<VerifyPayload>, rt::WaitError> got =
      co_await rt::with_timeout(receiver.recv(), remaining);
  // Done before the outcome is looked at, so a report, a timeout and a lost sender all clean up
  // the same way.
  host_->close(label);
  inbox_->forget(label);
  // No value in `got` is a timeout, an empty optional inside it means the sender was destroyed
  // without a report, as when the label is registered again, and otherwise the payload is there.
  if (!got) co_return std::unexpected(failed(timed_out));
  if (!*got) co_return std::unexpected(failed("the verification page vanished before reporting"));
  co_return std::move(**got);
}

// Errors inside the page do not make the run fail: they are returned in the report, and only a
// page that could not open or report gives a VerifyError. The probe script leaves `png` and
// `error` null, so they are not read here.
rt::Task<std::expected<VerifyReport, VerifyError>> HiddenWebviewVerify::run_demo(std::string html,
                                                                                 std::optional<std::string> probe) {
  std::string script = demo_init_script(settle_ms_, probe);
  std::expected<VerifyPayload, VerifyError> payload = co_await run_page(std::move(html), std::move(script));
  if (!payload) co_return std::unexpected(payload.error());
  VerifyReport report;
  report.console_errors = std::move(payload->console_errors);
  report.page_errors = std::move(payload->page_errors);
  report.failed_requests = std::move(payload->failed_requests);
  // Has to follow the move into page_errors, which would otherwise replace the list and lose this
  // entry. A throwing probe thus counts as a page error, such as "probe error: x is not defined".
  if (payload->probe_error) report.page_errors.push_back("probe error: " + *payload->probe_error);
  report.probe_value = std::move(payload->probe_value);
  co_return report;
}

// Needs no init script because the page built by svg_page does its own reporting. An error takes
// precedence over a PNG. The page's own 15 s timer gives its more exact message only if wait_
// leaves it time to fire.
rt::Task<std::expected<RenderedPng, VerifyError>> HiddenWebviewVerify::screenshot_svg(std::string svg) {
  std::string page = svg_page(svg);
  std::expected<VerifyPayload, VerifyError> payload = co_await run_page(std::move(page), std::string());
  if (!payload) co_return std::unexpected(payload.error());
  if (payload->error) co_return std::unexpected(failed("SVG rasterization failed: " + *payload->error));
  // The text is base64 without the "data:" prefix, which the page has already cut off. An empty
  // one counts as no PNG.
  if (payload->png && !payload->png->empty()) co_return RenderedPng{"image/png", std::move(*payload->png)};
  co_return std::unexpected(failed("the SVG page reported no PNG and no error"));
}

}  // namespace veltrani::shell
