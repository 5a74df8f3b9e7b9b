// The verification runner over a page host that plays the window's part:
// registration before the window, clean-up on every way out, the wording of
// its failures, the slot limit; the report inbox; js_string.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "shell/desktop/verify.h"

namespace veltrani::shell {
namespace {

using namespace std::chrono_literals;
using agents::subagents::VerifyError;

// What the fake's window does once it is "open".
enum class Page {
  Reports,     // reports `payload` at once
  ReportsLater,  // reports `payload` after 100 ms, from another thread
  Silent,      // never reports
  Vanishes,    // its registration is dropped without a report
  NotReady,    // open fails: the host has not started
  Fails,       // open fails: the window cannot be made
  Hangs,       // open never finishes
};

// Stands in for the window side of a run. It shares the inbox with the runner under test, so a
// scripted page answers the same waiter a real one would. The mutex guards the lists because runs
// can overlap while the test thread reads them.
class FakePageHost final : public HiddenPageHost {
 public:
  explicit FakePageHost(std::shared_ptr<ReportInbox> inbox) : inbox_(std::move(inbox)) {}

  // Read without a lock when a window opens, so a test sets these two before it starts the run and
  // leaves them alone until the run has ended.
  Page page = Page::Reports;
  VerifyPayload payload;

  struct Opened {
    std::string label, html, init_script;
    // Filled in for Page::Reports alone; in the other modes it stays false and says nothing about
    // registration.
    bool registered;  // a report sent at open time found its waiter
  };

  rt::Task<std::expected<void, PageOpenError>> open(std::string label, std::string html,
                                                    std::string init_script) override {
    Page now = page;
    if (now == Page::NotReady) co_return std::unexpected(PageOpenError{PageOpenError::Kind::NotReady, "not started"});
    if (now == Page::Fails) {
      co_return std::unexpected(PageOpenError{PageOpenError::Kind::Failed, "hidden window creation failed: boom"});
    }
    // The hour is far beyond the runner's own time limit, so the run has to end by giving up on an
    // open that is still pending. Such a window never gets into opened_.
    if (now == Page::Hangs) {
      co_await rt::sleep_for(1h);
      co_return std::expected<void, PageOpenError>{};
    }
    bool registered = false;
    // The report goes out before open returns. It finds a waiter only if the runner registered the
    // label before asking for the window, and the result is kept for the test to check.
    if (now == Page::Reports) registered = inbox_->deliver(label, payload);
    if (now == Page::Vanishes) inbox_->forget(label);
    if (now == Page::ReportsLater) {
      // The detached thread may outlive this coroutine's frame, so it takes its own copies of the
      // inbox pointer, label and payload rather than references.
      std::thread([inbox = inbox_, label, p = payload] {
        std::this_thread::sleep_for(100ms);
        inbox->deliver(label, p);
      }).detach();
    }
    {
      std::lock_guard lock(mu_);
      opened_.push_back({label, html, init_script, registered});
      open_now_.push_back(label);
      // Updated under the same lock as the push, so no overlap is missed. It only rises, and still
      // holds the peak after the windows have closed.
      max_open_ = std::max(max_open_, open_now_.size());
    }
    co_return std::expected<void, PageOpenError>{};
  }

  // Every call is recorded, even for a label that was never listed as open, as with Page::Hangs;
  // the erase then simply removes nothing.
  void close(const std::string& label) override {
    std::lock_guard lock(mu_);
    closed_.push_back(label);
    std::erase(open_now_, label);
  }

  std::vector<Opened> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t max_open() const {
    std::lock_guard lock(mu_);
    return max_open_;
  }

 private:
  std::shared_ptr<ReportInbox> inbox_;
  mutable std::mutex mu_;
  std::vector<Opened> opened_;
  std::vector<std::string> closed_;
  std::vector<std::string> open_now_;
  std::size_t max_open_ = 0;
};

class RunPage : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
  std::shared_ptr<ReportInbox> inbox = std::make_shared<ReportInbox>();
  std::shared_ptr<FakePageHost> host = std::make_shared<FakePageHost>(inbox);
  // Members are built in declaration order, so inbox and host must stay above the runner that
  // takes them. Here 2000 is the settle value that ends up in the demo script, 0 the first label
  // number and 1s the limit quoted in the time-out message. Each test gets a fresh fixture, so its
  // labels start again at verify-0.
  HiddenWebviewVerify runner{host, 2000, 0, inbox, 1s};

  // Nothing of `label` is left waiting.
  void expect_forgotten(const std::string& label) {
    EXPECT_FALSE(inbox->deliver(label, {})) << label << " is still registered";
  }
};

TEST_F(RunPage, EndsEveryWayWithTheWindowClosedAndNothingRegistered) {
  struct Case {
    Page page;
    std::optional<VerifyError::Kind> kind;  // none: a report
    std::string text;
    // Whether close must have been called for this label. An open that returns an error leaves no
    // window to close, but one that is cut off while pending must still be closed.
    bool closed;
  } cases[] = {
      {Page::Reports, std::nullopt, "", true},
      {Page::ReportsLater, std::nullopt, "", true},
      {Page::Silent, VerifyError::Kind::RunFailed, "the verification page did not report within 1 s", true},
      {Page::Vanishes, VerifyError::Kind::RunFailed, "the verification page vanished before reporting", true},
      {Page::NotReady, VerifyError::Kind::Unavailable, "the hidden-webview host is not ready: not started", false},
      {Page::Fails, VerifyError::Kind::RunFailed,
       "the hidden page could not open: hidden window creation failed: boom", false},
      {Page::Hangs, VerifyError::Kind::RunFailed, "the verification page did not report within 1 s", true},
  };
  // Keeps step with the runner's own counter. Failed runs use up a number too: NotReady is
  // verify-4 and Fails verify-5, so Hangs must be closed as verify-6.
  int n = 0;
  for (const auto& c : cases) {
    std::string label = "verify-" + std::to_string(n++);
    host->page = c.page;
    host->payload = VerifyPayload{};
    host->payload.console_errors = {"seen"};
    auto got = rt.block_on(runner.run_demo("<p>x</p>", std::nullopt));
    if (!c.kind) {
      ASSERT_TRUE(got) << label << ": " << got.error().text();
      EXPECT_EQ(got->console_errors, std::vector<std::string>{"seen"});
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().kind, *c.kind) << label;
      EXPECT_EQ(got.error().message, c.text) << label;
    }
    auto closed = host->closed();
    // Labels are not reused, so looking at the last close is enough. After Vanishes it is
    // verify-3; NotReady runs as verify-4 and adds none, so the comparison gives the expected
    // false.
    EXPECT_EQ(!closed.empty() && closed.back() == label, c.closed) << label;
    expect_forgotten(label);
  }
  // The report sent as the window opened found its registration.
  auto opened = host->opened();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0].label, "verify-0");
  EXPECT_TRUE(opened[0].registered);
}

TEST_F(RunPage, ReportsAndDrawingsBecomeTheRunnersAnswers) {
  VerifyPayload p;
  p.console_errors = {"c"};
  p.page_errors = {"Error: boom"};
  p.failed_requests = {"http://x/ -> 404"};
  p.probe_value = "42";
  // A probe error does not fail the run: it is added after the page's own errors with the prefix
  // "probe error: ".
  p.probe_error = "nope is not defined";
  p.png = "iVBORw0";
  p.error = "ignored for demonstrations";
  host->payload = p;
  auto demo = rt.block_on(runner.run_demo("<p>demo</p>", std::string("window.n")));
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->console_errors, std::vector<std::string>{"c"});
  EXPECT_EQ(demo->page_errors, (std::vector<std::string>{"Error: boom", "probe error: nope is not defined"}));
  EXPECT_EQ(demo->failed_requests, std::vector<std::string>{"http://x/ -> 404"});
  EXPECT_EQ(demo->probe_value, "42");
  auto opened = host->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].html, "<p>demo</p>");
  EXPECT_EQ(opened[0].init_script, demo_init_script(2000, std::string("window.n")));

  struct Shot {
    // An error wins even when a PNG came with it, and an empty PNG string counts as no PNG at all.
    std::optional<std::string> png, error;
    std::optional<std::string> want_png;
    std::string want_error;
  } shots[] = {
      {"iVBO", std::nullopt, "iVBO", ""},
      {"iVBO", "bad", std::nullopt, "SVG rasterization failed: bad"},
      {std::nullopt, "the SVG failed to decode as an image", std::nullopt,
       "SVG rasterization failed: the SVG failed to decode as an image"},
      {"", std::nullopt, std::nullopt, "the SVG page reported no PNG and no error"},
      {std::nullopt, std::nullopt, std::nullopt, "the SVG page reported no PNG and no error"},
  };
  for (const auto& s : shots) {
    host->payload = VerifyPayload{};
    host->payload.page_errors = {"not looked at"};
    host->payload.png = s.png;
    host->payload.error = s.error;
    auto got = rt.block_on(runner.screenshot_svg("<svg/>"));
    if (s.want_png) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->media_type, "image/png");
      EXPECT_EQ(got->base64, *s.want_png);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, VerifyError::Kind::RunFailed);
      EXPECT_EQ(got.error().message, s.want_error);
    }
  }
  // The earlier list was a copy taken before the drawings ran, so it has to be fetched again.
  opened = host->opened();
  EXPECT_EQ(opened.back().html, svg_page("<svg/>"));
  EXPECT_EQ(opened.back().init_script, "");
}

TEST_F(RunPage, LabelsCountFromTheFirstNumberAndAtMostFourRunAtOnce) {
  HiddenWebviewVerify from_five(host, 2000, 5, inbox, 5s);
  // The 100 ms delay keeps each window open long enough for the runs to overlap. With instant
  // reports the peak might never reach the limit.
  host->page = Page::ReportsLater;
  std::vector<std::thread> callers;
  std::atomic<int> reports{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto got = rt.block_on(from_five.run_demo("<p>x</p>", std::nullopt));
      if (got) ++reports;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(reports.load(), 6);
  // Equality checks both sides: six callers never exceed the limit, and they do fill it.
  EXPECT_EQ(host->max_open(), HiddenWebviewVerify::kMaxRunning);
  std::vector<std::string> labels;
  for (const auto& o : host->opened()) labels.push_back(o.label);
  // Threads open their windows in no fixed order. The sort compares text, so verify-10 comes
  // before verify-5.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"verify-10", "verify-5", "verify-6", "verify-7", "verify-8",
                                              "verify-9"}));
}

TEST(ReportInbox, ALaterRegistrationDisplacesTheFirstAndReportsGoOnce) {
  rt::Runtime rt{1, 1};
  ReportInbox inbox;
  auto first = inbox.register_label("verify-0");
  auto second = inbox.register_label("verify-0");
  // The displaced waiter learns at once that its page is gone.
  EXPECT_FALSE(rt.block_on(first.recv()));
  VerifyPayload p;
  p.probe_value = "x";
  // The first delivery uses up the registration, so the repeat finds nobody. The report is held
  // until the waiter asks for it below.
  EXPECT_TRUE(inbox.deliver("verify-0", p));
  EXPECT_FALSE(inbox.deliver("verify-0", p));
  EXPECT_EQ(rt.block_on(second.recv())->probe_value, "x");

  // A waiter that gave up: the report finds nobody.
  {
    // The waiter is destroyed at the end of this block, without a call to forget.
    auto gone = inbox.register_label("verify-1");
  }
  EXPECT_FALSE(inbox.deliver("verify-1", p));
  EXPECT_FALSE(inbox.deliver("verify-9", p));
}

TEST(JsString, EscapesWhatCouldEndTheScriptAndKeepsTheValue) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"plain", R"("plain")"},
      {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"<!-- <script", R"("\u003c!-- \u003cscript")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\x01", R"("a\nb\tc\u0001")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"d\xC3\xA9j\xC3\xA0", "\"d\xC3\xA9j\xC3\xA0\""},
      {"bad \xFF byte", R"("")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string got = js_string(c.text);
    EXPECT_EQ(got, c.literal) << c.text;
    // Two rows expect the empty literal, and the one with the bad byte cannot be read back to its
    // input, so the round trip is skipped for both.
    if (c.literal != R"("")") {
      EXPECT_EQ(core::parse_json(got)->get<std::string>(), c.text);
    }
  }
}

TEST(PageScripts, EmbedTheirValuesAsLiterals) {
  std::string with = demo_init_script(2000, std::string("document.title</script>"));
  EXPECT_NE(with.find(R"(const PROBE = "document.title\u003c/script>";)"), std::string::npos);
  EXPECT_NE(with.find("const SETTLE = 2000;"), std::string::npos);
  // Without a probe the script gets a bare null, which differs from a quoted string.
  EXPECT_NE(demo_init_script(7, std::nullopt).find("const PROBE = null;"), std::string::npos);
  // The drawing brings its own closing script tag and an unclosed comment opener, either of which
  // could upset the surrounding script element if copied in raw.
  std::string page = svg_page("<svg><script>x</script><!--");
  EXPECT_NE(page.find(R"(const SVG = "\u003csvg>\u003cscript>x\u003c/script>\u003c!--";)"), std::string::npos);
  // The page's own script element is the only one.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

}  // namespace
}  // namespace veltrani::shell
