/*
 * Calls dispatch() directly, with fakes for the window, the opener and the reply, and checks the
 * exact text that comes back. Bench holds one window with its own shared state, which starts out
 * empty, so a test registers just what its command needs. Window commands have answered by the
 * time dispatch() returns; the update commands answer from the runtime's thread, so their test
 * waits on a future instead.
 */
#include "shell/desktop/dispatch.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/rt/runtime.h"
#include "shell/desktop/config.h"
#include "shell/desktop/updater.h"
#include "shell/desktop/testing/fakes.h"
#include "shell/desktop/verify.h"

namespace veltrani::shell {
namespace {

using testing::FakeWindow;
using testing::RecordingOpener;
using testing::RecordingReply;

// `handled` is what dispatch() returned; `answer` stays empty when the reply was not used.
struct Outcome {
  bool handled;
  std::optional<std::string> answer;
};

struct Bench {
  webview::StateRegistry state;
  RecordingOpener opener;
  std::shared_ptr<FakeWindow> window;

  explicit Bench(std::string label) : window(std::make_shared<FakeWindow>(std::move(label))) {}

  // Reads the reply as soon as dispatch() returns, so it suits only commands that answer before
  // that.
  Outcome call(const std::string& command, const std::string& args) {
    auto reply = std::make_shared<RecordingReply>();
    bool handled = dispatch(webview::Call{command, args, window, reply}, state, opener);
    return {handled, reply->answer};
  }
};

TEST(Dispatch, DecodesArgumentsBeforeAnyBodyRuns) {
  // Unknown fields such as `extra` are ignored, while a missing field, a null or a wrong type is
  // refused by name. Arguments that are no JSON object are refused as a whole, with no field
  // named.
  struct Case {
    const char* command;
    const char* args;
    const char* answer;  // prefix of the answer
  } cases[] = {
      {"set_zoom", R"({"factor":10})", "ok null"},
      {"set_zoom", R"({"factor":0.1,"extra":true})", "ok null"},
      {"set_zoom", R"({"factor":"2"})", "err invalid argument `factor` for command set_zoom: invalid type: string \"2\""},
      {"set_zoom", R"({"factor":null})", "err invalid argument `factor` for command set_zoom: invalid type: null"},
      {"set_zoom", R"({})", "err invalid argument `factor` for command set_zoom: missing field `factor`"},
      {"set_zoom", R"([1])", "err invalid arguments for command set_zoom"},
      {"set_zoom", R"(not json)", "err invalid arguments for command set_zoom"},
      {"widen_window", R"({"width":1400})", "ok null"},
      {"widen_window", R"({"width":true})", "err invalid argument `width` for command widen_window"},
      {"widen_window", R"({"factor":1400})", "err invalid argument `width` for command widen_window: missing field"},
  };
  // A fresh Bench for each case keeps a zoom set by an accepted case out of the checks on a
  // refused one.
  for (const auto& c : cases) {
    Bench b("main");
    auto out = b.call(c.command, c.args);
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answer) << c.command << " " << c.args;
    EXPECT_TRUE(out.answer->starts_with(c.answer)) << *out.answer;
    // A refusal must leave the window untouched, not just report the error.
    if (out.answer->starts_with("err")) {
      EXPECT_FALSE(b.window->zoom);
      EXPECT_FALSE(b.window->resized);
    }
  }
  // Range is the body's matter, not the decoder's: 10 is accepted, yet the window ends up at 3.0.
  Bench zoom("main");
  zoom.call("set_zoom", R"({"factor":10})");
  EXPECT_EQ(zoom.window->zoom, 3.0);
}

// The arguments here all decode, so each error comes from the body's own look at the window's
// label.
TEST(Dispatch, BodiesRepeatTheWindowCheck) {
  Bench b("verify-0");
  EXPECT_EQ(b.call("set_zoom", R"({"factor":2})").answer, "err only the main window may zoom");
  EXPECT_EQ(b.call("widen_window", R"({"width":2000})").answer, "err only the main window may ask to widen");
  EXPECT_EQ(b.call("open_logs_folder", "{}").answer, "err only the main window may open the logs folder");
  Bench main("main");
  // With the inbox registered, the window's label is the one reason left to refuse this call.
  main.state.manage(std::make_shared<ReportInbox>());
  EXPECT_EQ(main.call("verify_report", R"({"payload":{}})").answer,
            "err verify_report is reserved for verification pages");
}

TEST(Dispatch, VerifyReportHandsThePayloadOn) {
  Bench b("verify-3");
  // Without the inbox as shared state the call cannot be made.
  auto early = b.call("verify_report", R"({"payload":{}})");
  ASSERT_TRUE(early.answer);
  EXPECT_TRUE(early.answer->starts_with("err"));

  auto inbox = std::make_shared<ReportInbox>();
  b.state.manage(inbox);
  // The label must be registered first: this receiver is where the report of "verify-3" arrives.
  auto waiting = inbox->register_label("verify-3");
  EXPECT_TRUE(b.call("verify_report", R"({"payload":{"probeValue":42}})").answer->starts_with(
      "err invalid argument `payload` for command verify_report"));
  EXPECT_TRUE(b.call("verify_report", R"({})").answer->starts_with("err invalid argument `payload`"));
  // A refused payload delivers nothing and keeps the window open, so the same page can still send
  // a good report, as it does next.
  EXPECT_FALSE(waiting.try_recv());
  EXPECT_FALSE(b.window->destroyed);

  EXPECT_EQ(b.call("verify_report", R"({"payload":{"pageErrors":["boom"]}})").answer, "ok null");
  auto got = waiting.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->page_errors, std::vector<std::string>{"boom"});
  // An accepted report also ends the verification window.
  EXPECT_TRUE(b.window->destroyed);
}

// Names match exactly, so a trailing space or another case is unknown. The reply must stay unused
// as well, because the bridge gives the refusal itself.
TEST(Dispatch, LeavesUnknownAndNotYetBuiltCommandsToTheBridge) {
  Bench b("main");
  for (const char* name : {"nope", "set_zoom ", "SET_ZOOM", "", "update_checks", "open_attachments"}) {
    auto out = b.call(name, "{}");
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.answer) << name;
  }
}

// Answered from the runtime's thread.
class PromisedReply final : public webview::Reply {
 public:
  // A promise takes one value: a second resolve or reject would throw std::future_error.
  void resolve(std::string json) override { answer.set_value("ok " + json); }
  void reject(std::string text) override { answer.set_value("err " + text); }
  std::promise<std::string> answer;
};

TEST(Dispatch, UpdateCommandsRunOnTheRuntimeWithTheUpdatersState) {
  const char* names[] = {"update_check", "update_download", "update_install"};
  // Before the start-up registered them, nothing runs.
  for (const char* name : names) {
    Bench b("main");
    auto out = b.call(name, "{}");
    EXPECT_TRUE(out.handled) << name;
    EXPECT_EQ(out.answer, "err Veltrani is shutting down.") << name;
  }
  rt::Runtime runtime(1, 1);
  auto answer = [&](const char* label, const char* name) {
    Bench b(label);
    // The runtime lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing.
    b.state.manage(std::shared_ptr<rt::Runtime>(&runtime, [](rt::Runtime*) {}));
    b.state.manage(std::make_shared<updater::UpdaterSlot>());
    auto app = std::make_shared<updater::UpdaterApp>();
    // The app points back into the Bench's state; the get() below blocks until the answer, which
    // keeps the Bench alive until then.
    app->state = &b.state;
    app->endpoint = [] { return std::optional<remote::ApiEndpoint>(); };
    b.state.manage(app);
    auto reply = std::make_shared<PromisedReply>();
    auto result = reply->answer.get_future();
    EXPECT_TRUE(dispatch(webview::Call{name, "{}", b.window, reply}, b.state, b.opener));
    return result.get();
  };
  EXPECT_EQ(answer("main", "update_check"), "err Veltrani is shutting down.");
  // The slot was just made and holds no update, so there is nothing to download.
  EXPECT_EQ(answer("main", "update_download"), "err No update is ready \xE2\x80\x94 check again.");
  EXPECT_EQ(answer("main", "update_install"), "err Veltrani is shutting down.");
  // The label is checked ahead of the updater's state: all three give the same refusal here, not
  // their errors from above.
  for (const char* name : names) EXPECT_EQ(answer("verify-0", name), "err only the main window may manage updates");
}

}  // namespace
}  // namespace veltrani::shell
