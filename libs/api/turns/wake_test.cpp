// The core's hooks of the wake pipeline against a served core: what the
// probe and the consent gate answer for sessions on disk, and the outcomes
// of a wake, from a turn that takes its markers to one that crashes.
#include "api/turns/wake.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "agents/jobs/testing/test_support.h"
#include "api/state.h"
#include "api/testing/chat_fixture.h"
#include "api/turns/execute.h"
#include "fakes/responses_backend.h"
#include "providers/chatgpt/testing/account.h"

namespace veltrani::api {
namespace {

using testing::ChatTurnFixture;
using testing::SseEvent;
using testing::text;

// The message id matters too: the delivery checks look for u1.
constexpr std::string_view kHello = R"([{"role":"user","id":"u1","content":"hello"}])";

// Calls the hooks directly on a served core, so a test sees a hook's own answer without the
// pipeline's timing in between.
class WakeHooksTest : public ChatTurnFixture {
 protected:
  // The core with a pump whose grace outlasts the test, so that no wake
  // but the test's own runs.
  void start_quiet(std::shared_ptr<TurnFollowUps> follow_ups) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<testing::ScriptedProvider>(engine);
    config.follow_ups = std::move(follow_ups);
    config.wake_timing = agents::jobs::WakeTiming{{}, std::chrono::hours(1)};
    served.emplace(rt, std::move(config));
    // Built from the served state, so the server has to be started first.
    events.emplace(served->state().events);
  }
  // Gives a new hook for each call. Arming works once per object, so a shared hook would stay
  // bound to the first core it saw.
  template <class Hook>
  std::shared_ptr<Hook> armed() {
    auto hook = std::make_shared<Hook>();
    hook->arm(served->shared_state());
    return hook;
  }
  // Blocks the calling thread until the wake has ended. A test that has to act while the turn is
  // live must call it from another thread.
  WakeOutcome wake(std::string session, std::vector<store::MarkerMessage> markers) {
    return rt.block_on(armed<ApiWakeExecutor>()->wake(std::move(session), std::move(markers)));
  }
  // Other outcomes give a fixed text, so an unexpected one fails the comparison with a readable
  // value instead of reading through a null pointer.
  static std::string reason(const WakeOutcome& outcome) {
    const auto* r = std::get_if<WakeOutcome::Rejected>(&outcome.value);
    return r ? r->reason : std::string("(not rejected)");
  }
};

// Each row differs from "plain" in one respect, so a wrong answer points at the condition that
// caused it.
TEST_F(WakeHooksTest, TheProbeReadsTheSessionsAsTheyStand) {
  start_core();
  session("plain", kHello);
  session("question", R"([{"role":"user","id":"u1","content":"quiz me"},
      {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}}],
       "stopReason":"toolUse"}])");
  session("dismissed", R"([{"role":"user","id":"u1","content":"quiz me"},
      {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}}],
       "stopReason":"toolUse"},
      {"role":"toolResult","id":"r1","toolCallId":"q1","toolName":"quiz","content":[{"type":"text","text":"no"}],
       "details":{"dismissed":true}}])");
  // Same transcript as "plain". Only the turn registered below makes this session not idle.
  session("busy", kHello);
  // The file is there but does not parse. It still counts as existing, while the idle and delivery
  // checks, which need the record, answer no.
  put_session("broken", "{not json");
  // Takes the slot without running a turn, so nothing else will release it and the test does so at
  // its end.
  auto learner_turn = state().turns.try_register("busy");
  ASSERT_TRUE(learner_turn);

  struct Case {
    const char* session;
    bool exists, in_flight, idle;
  };
  const Case cases[] = {
      {"plain", true, false, true},
      // A question waits for the learner, and a transcript that ends in a
      // dismissal has just been answered by the learner: neither is idle.
      {"question", true, false, false},
      {"dismissed", true, false, false},
      {"busy", true, true, false},
      {"broken", true, false, false},
      {"missing", false, false, false},
  };
  auto probe = armed<ApiChatProbe>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(probe->chat_exists(c.session), c.exists);
    EXPECT_EQ(probe->turn_in_flight(c.session), c.in_flight);
    EXPECT_EQ(probe->is_idle(c.session), c.idle);
  }
  EXPECT_TRUE(probe->marker_delivered("plain", "u1"));
  // Ids are compared whole: "u" is only the start of u1 and does not count as delivered.
  EXPECT_FALSE(probe->marker_delivered("plain", "u"));
  EXPECT_FALSE(probe->marker_delivered("broken", "u1"));
  EXPECT_FALSE(probe->marker_delivered("missing", "u1"));
  state().turns.unregister("busy", *learner_turn);
}

// The gate looks at the session's own model first and at the strong slot otherwise. The test signs
// no account in, so a session that resolves to the ChatGPT account is refused and the others are
// allowed.
TEST_F(WakeHooksTest, BackgroundUseIsRefusedOnlyForTheChatGptAccount) {
  start_core();
  settings(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}}})");
  // Writes a session with a model of its own, which takes precedence over the strong slot set
  // above.
  auto own_model = [&](std::string_view id, std::string_view provider) {
    put_session(id, R"({"id":")" + std::string(id) +
                        R"(","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)"
                        R"("settings":{"model":{"provider":")" +
                        std::string(provider) + R"(","id":"m"}},"messages":[]})");
  };
  own_model("account", "chatgpt-subscription");
  own_model("custom", "openai-compat");
  auto gate = armed<ApiConsentGate>();
  EXPECT_FALSE(gate->background_allowed("account"));
  EXPECT_TRUE(gate->background_allowed("custom"));
  EXPECT_TRUE(gate->background_allowed("missing"));  // the strong slot's model

  // The missing session has no settings, so it follows the strong slot. Changing that slot alone
  // turns its answer from allowed to refused.
  settings(R"({"models":{"strong":{"model":{"provider":"chatgpt-subscription","id":"gpt-5"}}}})");
  EXPECT_FALSE(gate->background_allowed("missing"));
  settings("{}");
  EXPECT_TRUE(gate->background_allowed("missing")) << "no model resolves";
}

// The core runs and the session is on disk, so the refusals below can only come from the hooks
// being unarmed.
TEST_F(WakeHooksTest, HooksNeverArmedAnswerAsIfNothingExisted) {
  start_core();
  session("plain", kHello);
  ApiChatProbe probe;
  ApiConsentGate gate;
  EXPECT_FALSE(probe.chat_exists("plain"));
  EXPECT_FALSE(probe.is_idle("plain"));
  EXPECT_FALSE(probe.marker_delivered("plain", "u1"));
  EXPECT_FALSE(gate.background_allowed("plain"));
  ApiWakeExecutor executor;
  auto outcome = rt.block_on(executor.wake("plain", {agents::jobs::testing::job_marker("steer-job_1")}));
  EXPECT_EQ(reason(outcome), kWakeShuttingDown);
}

// The turn is held at its start while a reader attaches, then released, so the stream can be
// checked from the first frame to the last.
TEST_F(WakeHooksTest, AWakeTurnTakesItsMarkersAndStreamsLikeAnyTurn) {
  start_core();
  session("c1", kHello);
  engine->enqueue({{text("Your research is back.")}});
  testing::Gate gate;
  // Without the hold the turn could finish before the stream is opened, and there would be no live
  // turn to follow.
  hold_at_start(gate);
  WakeOutcome outcome;
  // The wake blocks its caller, so it needs a thread of its own while this one opens the stream
  // and the gate.
  std::thread waking([&] { outcome = wake("c1", {agents::jobs::testing::job_marker("steer-job_1")}); });
  // Waits until the wake has claimed the slot, at most 2000 rounds of 2 ms, about four seconds.
  // Running out does not fail the test here; the checks below do that.
  for (int i = 0; i < 2000 && !state().turns.busy("c1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto live = open_stream("c1");
  // Seeing this frame proves the reader is attached before the turn is let go.
  live->read_until("event: turn-start");
  gate.open();
  // The other thread writes the outcome, so it must be joined before the outcome is read.
  waking.join();
  const auto* ran = std::get_if<WakeOutcome::Ran>(&outcome.value);
  ASSERT_NE(ran, nullptr) << outcome.trace_name();
  EXPECT_EQ(ran->consumed, std::vector<std::string>{"steer-job_1"});
  // Position 1 is directly after u1: the marker was saved behind the learner's message.
  EXPECT_EQ(message_ids("c1").at(1), "steer-job_1");
  // The slot is already free when the wake returns, so a following turn need not wait.
  EXPECT_FALSE(state().turns.busy("c1"));
  // Exactly one model request shows that the marker caused one turn and not a second.
  EXPECT_EQ(engine->requests().size(), 1u);
  auto frames = testing::names(finish(*live));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), "turn-start");
  EXPECT_EQ(frames.back(), "done");
}

// Covers three ways out of a wake in the order of its stages: no record, a slot already taken and,
// with the settings emptied, no model to admit.
TEST_F(WakeHooksTest, AWakeThatCannotRunSaysWhy) {
  start_core();
  session("c1", kHello);
  EXPECT_EQ(reason(wake("gone", {agents::jobs::testing::job_marker("steer-job_1")})), kWakeChatNotFound);

  // A learner turn holds the session: after admission and compaction the
  // wake gives way, and the learner's registration is untouched.
  auto learner_turn = state().turns.try_register("c1");
  auto outcome = wake("c1", {agents::jobs::testing::job_marker("steer-job_1")});
  // The conflict is a kind of its own, not a rejection, so it is checked by name and not through
  // reason().
  EXPECT_EQ(outcome.trace_name(), "conflict");
  EXPECT_EQ(state().turns.get("c1"), learner_turn);
  state().turns.unregister("c1", *learner_turn);
  // Neither the missing chat nor the conflict got as far as asking the model.
  EXPECT_TRUE(engine->requests().empty());

  // No model to admit: the refusal's envelope is the reason.
  settings("{}");
  // The session has no model setting of its own, so the emptied settings leave nothing to resolve.
  put_session("plain", R"({"id":"plain","title":"t","createdAt":"2024-01-01T00:00:00.000Z",)"
                       R"("updatedAt":"2024-01-01T00:00:00.000Z","messages":[]})");
  auto refused = reason(wake("plain", {}));
  // The reason is the error body as JSON text, so the test looks for the code inside it and does
  // not depend on the other members.
  EXPECT_NE(refused.find(R"("code":"models_not_configured")"), std::string::npos) << refused;
}

// Fails the turn task itself, as a fault in the core would.
class ThrowingFollowUps final : public TurnFollowUps {
 public:
  // The one method that fails. The others do nothing or return empty results, so the crash has a
  // single cause.
  void warm_books(const store::SessionRecord&) override { throw std::runtime_error("book cache exploded"); }
  core::Json queue_imports(const store::SessionRecord&, std::span<const chat::AttachmentPick>) override {
    return core::Json::array();
  }
  void schedule_subject(const store::SessionRecord&) override {}
  void extract(std::string_view) override {}
  void schedule_title(std::string_view) override {}
  void review_writeback(std::string_view) override {}
  rt::Task<std::optional<std::string>> after_auth_failure(std::string) override { co_return std::nullopt; }
};

// A crash must still end in order: the wake reports it, the slot is freed, a notice is kept for
// later readers and the marker is not lost.
TEST_F(WakeHooksTest, ACrashingWakeTurnLeavesTheNoticeAndFreesTheSession) {
  // The pump's grace of one hour matters here: a wake started by the pipeline could otherwise take
  // the marker before it is inspected below.
  start_quiet(std::make_shared<ThrowingFollowUps>());
  session("c1", kHello);
  auto outcome = wake("c1", {agents::jobs::testing::job_marker("steer-job_1")});
  EXPECT_EQ(reason(outcome), kWakeCrashed);
  EXPECT_FALSE(state().turns.busy("c1"));
  EXPECT_EQ(state().turns.notice("c1"), std::optional<std::string>(kCrashNotice));
  const std::string notice = R"({"errorText":")" + std::string(kCrashNotice) + R"("})";
  // The turn is already over when this stream is opened. The reader gets the kept notice first and
  // then the two frames that close the stream.
  EXPECT_EQ(stream("c1"), (std::vector<SseEvent>{{"error", notice}, {"turn-settled", "{}"}, {"done", "{}"}}));
  // The marker it never took waits for the session's next turn.
  auto waiting = state().wake->inspect("c1");
  ASSERT_TRUE(waiting);
  // The wake queued the marker before the turn began and the crash left it there, once and not
  // doubled.
  ASSERT_EQ(waiting->queued.size(), 1u);
  EXPECT_EQ(waiting->queued[0].marker.id, "steer-job_1");
}

// A session on the learner's ChatGPT plan, its account signed in through
// the loopback sign-in service and its turns answered by the loopback
// model API, with the core's own wake pipeline.
class PlanWakeTest : public testing::ChatsFixture {
 protected:
  // The order matters: the endpoints must be in the configuration before the core is built, and
  // the account is connected through the manager that the running core owns.
  void start_signed_in() {
    auto config = ServerConfig::create(data.path());
    config.chatgpt_endpoints = {account.service.issuer(), account.backend.api_base()};
    config.openstax = testing::offline_textbooks();
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
    auto manager = state().chatgpt;
    ASSERT_TRUE(manager);
    // An empty result means that the connection succeeded; a value would be the error.
    ASSERT_EQ(account.runtime.block_on(manager->connect(account.browser.hand_off())), std::nullopt);
    // The session written below names gpt-5, so the catalog is given that model.
    list_gpt5();
    put_session("c1", R"({"id":"c1","title":"t","createdAt":"2024-01-01T00:00:00.000Z",)"
                      R"("updatedAt":"2024-01-01T00:00:00.000Z",)"
                      R"("settings":{"model":{"provider":"chatgpt-subscription","id":"gpt-5"}},)"
                      R"("messages":[{"role":"user","id":"u1","content":"hello"}]})");
  }
  // The account's model list, as a refresh of it would leave it.
  void list_gpt5() {
    const providers::chatgpt::CatalogEntry gpt5{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt};
    // Replaces the whole catalog with this single entry.
    state().chatgpt->with_state([&](providers::chatgpt::manager::State& s) { s.catalog = {gpt5}; });
  }
  // A failed ASSERT leaves only this helper and the calling test goes on, so later checks may fail
  // as a consequence.
  void subscriptions(std::string_view op) {
    auto reply = send("POST", "/api/subscriptions", R"({"providerId":"chatgpt","op":")" + std::string(op) + R"("})");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Signs in as the learner does: asks the core, then follows its browser
  // step to the sign-in service, which sends the browser back to the core.
  void sign_in_through_the_core() {
    subscriptions("login");
    std::string action;
    // The login request returns before the browser step is known to be ready, so the status is
    // polled until the action is a string.
    ASSERT_TRUE(agents::jobs::testing::eventually([&] {
      auto status = json(send("GET", "/api/subscriptions"));
      const auto& step = status["providers"][0]["browserAction"];
      if (step.is_string()) action = step.get<std::string>();
      return !action.empty();
    }));
    auto step = send("GET", "/api/subscriptions/browser?id=" + action);
    // The core answers with a redirect. The test browser follows its location, which completes the
    // sign-in.
    ASSERT_EQ(step.status, 302);
    ASSERT_TRUE(account.browser.hand_off()(step.header("location").value_or("")));
  }
  void consent(bool allowed) {
    auto reply = send("POST", "/api/subscriptions",
                      std::string(R"({"providerId":"chatgpt","op":"consent","allowed":)") +
                          (allowed ? "true" : "false") + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Reads the saved chat file and not the core's memory, so true means that the marker is on disk.
  // A file that cannot be parsed gives false, and a polling caller simply tries again.
  bool in_transcript(std::string_view marker) {
    auto record = core::parse_json(testing::read_file(data.path() / "chats" / "c1.json"));
    if (!record) return false;
    for (const auto& m : (*record)["messages"])
      if (m.value("id", "") == marker) return true;
    return false;
  }
  // Looks only at the parked list, not at the queued one. With nothing waiting for the session,
  // inspect may return no value, which counts as not parked.
  bool parked(std::string_view marker) {
    auto waiting = state().wake->inspect("c1");
    return waiting && std::ranges::any_of(waiting->parked, [&](const auto& e) { return e.marker.id == marker; });
  }
  // Call this before the step that releases a marker, because the wake turn may ask for its reply
  // at once.
  void answer_next_turn() {
    account.backend.enqueue_response(fakes::sse_reply(fakes::ResponsesStream().text("Your research is back.").completed()));
  }

  providers::chatgpt::testing::Account account;
};

// The test never starts a wake itself: it queues markers or changes consent and waits for the
// pipeline to act. The three stages are consent never decided, consent refused and consent given
// again.
TEST_F(PlanWakeTest, JobResultsFollowTheLearnersBackgroundConsent) {
  using agents::jobs::testing::eventually;
  using agents::jobs::testing::job_marker;
  start_signed_in();
  ASSERT_TRUE(state().chatgpt->status().background_consent);  // never decided

  answer_next_turn();
  // Nothing but this call sets off the first turn.
  state().wake->enqueue("c1", job_marker("steer-job_1"));
  EXPECT_TRUE(eventually([&] { return in_transcript("steer-job_1"); })) << "a wake turn delivers it";

  consent(false);
  state().wake->enqueue("c1", job_marker("steer-job_2"));
  // Waits for the marker to be parked first. Checking the transcript straight away would pass
  // merely because the pipeline had not acted yet.
  EXPECT_TRUE(eventually([&] { return parked("steer-job_2"); }));
  EXPECT_FALSE(in_transcript("steer-job_2"));

  answer_next_turn();
  // The marker is not queued again, so its arrival in the transcript comes from the change of
  // consent alone.
  consent(true);
  EXPECT_TRUE(eventually([&] { return in_transcript("steer-job_2"); }));
  EXPECT_FALSE(parked("steer-job_2"));
}

// A result that arrives while the account is signed out waits; signing in
// again, with background use never refused, delivers it by a wake turn.
TEST_F(PlanWakeTest, ResultsParkedWhileSignedOutComeAfterASignIn) {
  using agents::jobs::testing::eventually;
  using agents::jobs::testing::job_marker;
  start_signed_in();
  subscriptions("logout");
  // Confirms the signed-out state before the marker is queued; an account still signed in would
  // let the wake run.
  ASSERT_FALSE(state().chatgpt->status().signed_in());

  state().wake->enqueue("c1", job_marker("steer-job_1"));
  EXPECT_TRUE(eventually([&] { return parked("steer-job_1"); }));
  EXPECT_FALSE(in_transcript("steer-job_1"));

  // The catalog and the reply are prepared before the sign-in, since the sign-in may release the
  // parked marker immediately.
  list_gpt5();
  answer_next_turn();
  sign_in_through_the_core();
  EXPECT_TRUE(eventually([&] { return in_transcript("steer-job_1"); })) << "the sign-in released it";
  EXPECT_FALSE(parked("steer-job_1"));
  // Signing out and in again did not count as a refusal: background use is still allowed.
  EXPECT_TRUE(state().chatgpt->status().background_consent);
}

}  // namespace
}  // namespace veltrani::api
