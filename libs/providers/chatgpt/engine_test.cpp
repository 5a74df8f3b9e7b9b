/*
 * Drives the engine from start_turn to its last event against a fake account service and a fake
 * Responses backend, then checks both what the listener received and what was posted. The fixture
 * signs in and lists one model; each test queues replies or alters the manager's state before it
 * runs a turn, because the turn reads both as it goes. collect drains the event stream into a
 * Turn, whose last event decides whether it succeeded. The later tests call denial classification,
 * level clamping and model cards directly, without a turn.
 */
#include "providers/chatgpt/engine.h"

#include <gtest/gtest.h>

#include "providers/chatgpt/cards.h"
#include "providers/chatgpt/testing/account.h"

namespace veltrani::providers::chatgpt {
namespace {

namespace eng = ::veltrani::engine;
using fakes::ResponsesStream;
using L = eng::ThinkingLevel;

// All events of one turn in order of arrival. done and failed look at the last event alone and
// give null for any other kind, so a turn that goes on after its closing event would be noticed.
// Both need at least one event, since back() on an empty vector is undefined.
struct Turn {
  std::vector<eng::EngineEvent> events;
  const eng::event::Done* done() const { return std::get_if<eng::event::Done>(&events.back()); }
  const eng::event::Failed* failed() const { return std::get_if<eng::event::Failed>(&events.back()); }
  std::string streamed_text() const {
    std::string out;
    for (const auto& e : events)
      if (const auto* d = std::get_if<eng::event::TextDelta>(&e)) out += d->text;
    return out;
  }
};

// Reads until the stream yields an empty optional, not until Done or Failed, so events sent after
// the closing one would be collected too.
rt::Task<Turn> collect(eng::EngineEventStream stream) {
  Turn turn;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    turn.events.push_back(std::move(*next));
  }
  co_return turn;
}

class ChatGptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT, because without a signed-in account the turns in the tests below would fail for
    // unrelated reasons.
    ASSERT_EQ(account.sign_in(), std::nullopt);
    account.set_catalog({entry});
  }

  std::shared_ptr<ChatGptEngine> engine(bool background = false, CatalogEntry e = {}) {
    // An entry without a slug stands for the fixture's own, so tests name a model only when they
    // need one that differs from the catalog.
    if (e.slug.empty()) e = entry;
    return ChatGptEngine::for_catalog_model(account.manager, e, background, account.runtime.executor()).value();
  }
  eng::TurnRequest request(std::string text = "Explain osmosis.") {
    eng::TurnRequest r;
    // The engine takes the model from its card. The payload check for "gpt-5" would fail if this
    // name were sent.
    r.model = "not-used";
    r.messages = eng::MessageList({eng::Message::user_text(text)});
    r.system = "You are a tutor.";
    return r;
  }
  Turn run(const ChatGptEngine& e, eng::TurnRequest r) { return account.runtime.block_on(collect(e.start_turn(std::move(r)))); }
  // The temporary engine lasts until the end of this full expression, and block_on returns within
  // it, after the stream has been drained.
  Turn run(eng::TurnRequest r) { return run(*engine(), std::move(r)); }
  std::size_t refresh_requests() {
    std::size_t n = 0;
    // Counts form fields and not requests to the path, so a post to the same endpoint with another
    // grant type is left out. The comparison is a bool and adds 0 or 1.
    for (const auto& r : account.service.requests("/api/accounts/oauth/token"))
      for (const auto& [k, v] : r) n += k == "grant_type" && v == "refresh_token";
    return n;
  }

  // The three empty optionals leave window, images and levels to the card's built-in facts for the
  // model family.
  CatalogEntry entry{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt};
  testing::Account account;
};

TEST_F(ChatGptEngineTest, TextAroundAToolCallIsOneTextPartWhateverTheCuts) {
  // The tool call sits between pieces of text, yet the message must hold one text part followed by
  // the call. The name goes in as "Veltrani.quiz" and is expected back as "quiz".
  const std::string sse = ResponsesStream()
                              .event("response.created", R"({"type":"response.created"})")
                              .text("Let me ")
                              .text("check. ")
                              .function_call("call_1", "Veltrani.quiz", R"({"topic":"osmosis"})")
                              .text("Done.")
                              .completed(120, 30, 100);
  // The same bytes are delivered in different piece sizes, down to one byte at a time, so event
  // boundaries fall at other places in each run. The result must not depend on them.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(piece);
    account.backend.enqueue_stream(sse, piece);
    Turn turn = run(request());
    ASSERT_TRUE(turn.done()) << (turn.failed() ? turn.failed()->error : "no terminal event");
    EXPECT_TRUE(std::holds_alternative<eng::event::Started>(turn.events.front()));
    EXPECT_EQ(turn.streamed_text(), "Let me check. Done.");
    const auto& m = turn.done()->message;
    ASSERT_EQ(m.content.size(), 2u);
    EXPECT_EQ(std::get<eng::TextPart>(m.content[0]).text, "Let me check. Done.");
    EXPECT_EQ(std::get<eng::ToolCall>(m.content[1]),
              (eng::ToolCall{"call_1", "quiz", eng::Json{{"topic", "osmosis"}}}));
    EXPECT_EQ(m.stop_reason, eng::StopReason::ToolUse);
    // completed(120, 30, 100) gives 120 input, 30 output and 100 cache-read tokens; the final 0 is
    // the cache-write count the engine sets itself.
    EXPECT_EQ(m.usage, (eng::Usage{std::nullopt, 120, 30, 100, 0}));
  }
  const auto post = account.backend.requests("/responses").back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("accept"), "text/event-stream");
  EXPECT_EQ(post.header("authorization"), "Bearer " + account.access_token());
  EXPECT_EQ(post.header("content-type"), "application/json");
  // The body is compared as a whole string, so key order counts, and an extra field, such as a
  // reasoning block when no level was asked for, fails the test.
  EXPECT_EQ(post.body,
            R"({"model":"gpt-5","store":false,"stream":true,"instructions":"You are a tutor.","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Explain osmosis."}]}]})");
}

TEST_F(ChatGptEngineTest, ReasoningIsOneThinkingPartAndTheLevelIsSent) {
  // Reasoning and text alternate on the wire but are joined by kind: "First, " and "then." form
  // the thinking part, "Water" and " moves." the text part.
  account.backend.enqueue_stream(
      ResponsesStream().reasoning("First, ").text("Water").reasoning("then.").text(" moves.").completed());
  auto r = request();
  r.thinking = L::Medium;
  Turn turn = run(std::move(r));
  ASSERT_TRUE(turn.done());
  const auto& m = turn.done()->message;
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_EQ(std::get<eng::ThinkingPart>(m.content[0]).text, "First, then.");
  EXPECT_EQ(std::get<eng::TextPart>(m.content[1]).text, "Water moves.");
  EXPECT_EQ(m.stop_reason, eng::StopReason::Stop);
  EXPECT_NE(account.backend.requests("/responses").back().body.find(R"("reasoning":{"effort":"medium"})"),
            std::string::npos);
}

TEST_F(ChatGptEngineTest, StatusesAndBrokenStreamsEndInTheFixedTexts) {
  // Ends without a completion event, which is what makes the turn Incomplete although its text is
  // whole.
  const std::string partial = ResponsesStream().text("Half an ans").cut();
  struct Case {
    std::string name;
    fakes::Reply reply;
    StreamErrorKind expected;
    std::string partial_text;
  };
  // The failing stream events carry broken JSON such as "{" or "not json" on purpose: the event's
  // name must be enough to pick the error. The "secret detail" message has to be replaced by the
  // fixed text, and a completion that holds an error counts as a failure.
  std::vector<Case> cases = {
      {"401", fakes::error_reply(401, R"({"detail":"x"})"), StreamErrorKind::SessionExpired, ""},
      {"403", fakes::error_reply(403, "{}"), StreamErrorKind::NotEligible, ""},
      {"404", fakes::error_reply(404, "{}"), StreamErrorKind::ModelUnavailable, ""},
      {"429", fakes::error_reply(429, "{}"), StreamErrorKind::UsageLimit, ""},
      {"500", fakes::error_reply(500, "{}"), StreamErrorKind::RequestFailed, ""},
      {"302", fakes::error_reply(302, ""), StreamErrorKind::RequestFailed, ""},
      {"cut before completion", fakes::sse_reply(partial, 5), StreamErrorKind::Incomplete, "Half an ans"},
      {"response.incomplete", fakes::sse_reply(ResponsesStream().text("a").event("response.incomplete", "{").cut()),
       StreamErrorKind::Incomplete, "a"},
      {"response.failed", fakes::sse_reply(ResponsesStream().text("a").event("response.failed", "not json").cut()),
       StreamErrorKind::RequestFailed, "a"},
      {"error", fakes::sse_reply(ResponsesStream().event("error", R"({"message":"secret detail"})").cut()),
       StreamErrorKind::RequestFailed, ""},
      {"completed with error",
       fakes::sse_reply(ResponsesStream().event("response.completed", R"({"response":{"error":{"code":"x"}}})").cut()),
       StreamErrorKind::RequestFailed, ""},
  };
  // Not const, because each reply is moved into the backend's queue.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.backend.enqueue_response(std::move(c.reply));
    Turn turn = run(request());
    ASSERT_TRUE(turn.failed());
    const ProviderError want = provider_error(c.expected);
    EXPECT_EQ(turn.failed()->error, want.message());
    EXPECT_EQ(turn.failed()->kind, want.kind());
    // Text that streamed before the failure must survive in the partial message; for plain status
    // errors nothing had arrived, so it is empty.
    EXPECT_EQ(turn.failed()->partial.text(), c.partial_text);
    EXPECT_FALSE(turn.failed()->partial.stop_reason);
  }
}

TEST_F(ChatGptEngineTest, BadEventDataAndToolArguments) {
  struct Case {
    std::string name;
    std::string sse;
    std::string error;  // empty: the turn succeeds
  };
  // Bad data matters only in an event the parser knows: the same "{oops" fails a text delta but is
  // skipped under an unknown name. Tool arguments cut off in the middle fail, while arguments of
  // nothing but whitespace are accepted.
  const Case cases[] = {
      {"data not JSON", ResponsesStream().text("a").event("response.output_text.delta", "{oops").completed(),
       "the stream sent malformed data (not JSON)"},
      {"unknown event", ResponsesStream().event("response.something_new", "{oops").text("a").completed(), ""},
      {"arguments not JSON", ResponsesStream().function_call("c", "quiz", "{\"a\":").completed(),
       "the model produced malformed tool-call arguments"},
      {"blank arguments", ResponsesStream().function_call("c", "quiz", " \n ").completed(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account.backend.enqueue_stream(c.sse, 3);
    Turn turn = run(request());
    if (c.error.empty()) {
      ASSERT_TRUE(turn.done()) << turn.failed()->error;
    } else {
      ASSERT_TRUE(turn.failed());
      // These messages come through as written although their kind is Other, because stream
      // returns parse and tool-call errors directly and sends only connection errors through
      // fixed_table.
      EXPECT_EQ(turn.failed()->error, c.error);
      EXPECT_EQ(turn.failed()->kind, eng::FailureKind::Other);
    }
  }
  account.backend.enqueue_stream(ResponsesStream().function_call("c", "quiz", "").completed());
  Turn empty = run(request());
  ASSERT_TRUE(empty.done());
  // The arguments must be an empty object and not null, so a tool can look up its fields as usual.
  EXPECT_EQ(std::get<eng::ToolCall>(empty.done()->message.content.at(0)).arguments, eng::Json::object());
}

TEST_F(ChatGptEngineTest, AHundredThousandSmallDeltas) {
  ResponsesStream s;
  for (int i = 0; i < 100'000; ++i) s.text("x");
  account.backend.enqueue_stream(s.completed(), 4096);
  Turn turn = run(request());
  ASSERT_TRUE(turn.done());
  EXPECT_EQ(turn.done()->message.text(), std::string(100'000, 'x'));
  // One Started, 100,000 deltas and one Done make 100,002, so deltas are neither merged nor
  // dropped. That is far more than the 256 given to event_channel, so sending has to keep step
  // with the reader.
  EXPECT_EQ(turn.events.size(), 100'002u);
}

TEST_F(ChatGptEngineTest, AModelOutsideTheCatalogIsRefusedBeforeAnyTokenIsUsed) {
  // An expiry this far in the past would make a lease refresh the token, so the refresh count of
  // zero below shows that the refusal came before any lease.
  account.manager->with_state([](manager::State& s) { s.record.account->tokens->expires_at_ms = 1; });
  Turn turn = run(*engine(false, CatalogEntry{"gpt-4o", "GPT-4o", std::nullopt, std::nullopt, std::nullopt}), request());
  ASSERT_TRUE(turn.failed());
  // Admission reports the catalog refusal with its public text. It does not pass through
  // denial_error, which would turn the same code into the model-unavailable text.
  EXPECT_EQ(turn.failed()->error, engine::public_provider_error(PublicErrorCode::Catalog).message());
  EXPECT_EQ(turn.failed()->kind, eng::FailureKind::Rejected);
  EXPECT_EQ(refresh_requests(), 0u);
  EXPECT_TRUE(account.backend.requests("/responses").empty());
}

TEST_F(ChatGptEngineTest, ADueTokenIsRenewedBeforeThePost) {
  const std::string old = account.access_token();
  account.manager->with_state([](manager::State& s) { s.record.account->tokens->expires_at_ms = 1; });
  // Once the old token is revoked at the backend, a turn that posted without renewing could not
  // succeed.
  account.backend.revoke_token(old);
  account.backend.enqueue_stream(ResponsesStream().text("ok").completed());
  Turn turn = run(request());
  ASSERT_TRUE(turn.done()) << turn.failed()->error;
  EXPECT_EQ(refresh_requests(), 1u);
  EXPECT_NE(account.access_token(), old);
  EXPECT_EQ(account.backend.requests("/responses").back().header("authorization"), "Bearer " + account.access_token());
}

TEST_F(ChatGptEngineTest, RefusalsOfTheAccountInTheLearnersWords) {
  using Arrange = std::function<void(manager::State&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    bool background;
    ProviderError expected;
  };
  // The cases stop at different points of admission. A refused refresh reads as cancelled, not
  // expired, because it also cancels the in-flight token, and classify_denial looks at that before
  // the code. The two damaged tokens are leased normally and then turned away by the engine's own
  // checks, with its stale-lease text, written out here because the constant is private to the
  // engine's source.
  const Case cases[] = {
      {"plan scopes lost", [](manager::State& s) { s.record.account->tokens->scopes = {"openid"}; }, false,
       provider_error(StreamErrorKind::PlanPermission)},
      // The refused refresh stops every use of the account, this turn's too.
      {"refresh refused",
       [](manager::State& s) {
         s.record.account->tokens->expires_at_ms = 1;
         s.record.account->tokens->refresh_token = "rt_dead";
       },
       false, provider_error(StreamErrorKind::Cancelled)},
      {"API-key-shaped token", [](manager::State& s) { s.record.account->tokens->access_token = "sk-proj-123"; }, false,
       ProviderError(eng::FailureKind::Auth, "The ChatGPT credential lease is stale. Retry the request.")},
      {"control character in the token",
       [](manager::State& s) { s.record.account->tokens->access_token = "at_\x7fx"; }, false,
       ProviderError(eng::FailureKind::Auth, "The ChatGPT credential lease is stale. Retry the request.")},
      {"background consent off", [](manager::State& s) { s.record.background_consent = false; }, true,
       provider_error(StreamErrorKind::BackgroundOff)},
      {"signed out", [](manager::State& s) { s.record.account.reset(); }, false,
       engine::public_provider_error(PublicErrorCode::Disconnected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account, as the changes made here, such as a sign-out or a dead
    // refresh token, would spoil the cases after it.
    testing::Account other;
    ASSERT_EQ(other.sign_in(), std::nullopt);
    other.set_catalog({entry});
    // Applied after sign-in and catalog setup, which would otherwise put back the state the case
    // takes away.
    other.manager->with_state(c.arrange);
    auto e = ChatGptEngine::for_catalog_model(other.manager, entry, c.background, other.runtime.executor()).value();
    Turn turn = other.runtime.block_on(collect(e->start_turn(request())));
    ASSERT_TRUE(turn.failed());
    EXPECT_EQ(turn.failed()->error, c.expected.message());
    EXPECT_EQ(turn.failed()->kind, c.expected.kind());
    // Whatever the reason for the refusal, no request may have gone to the model.
    EXPECT_TRUE(other.backend.requests("/responses").empty());
  }
  // Consent off refuses background work only.
  account.manager->with_state([](manager::State& s) { s.record.background_consent = false; });
  account.backend.enqueue_stream(ResponsesStream().text("fine").completed());
  EXPECT_TRUE(run(request()).done());
}

TEST_F(ChatGptEngineTest, DisconnectingDuringAStreamCancelsIt) {
  fakes::Reply held = fakes::sse_reply(ResponsesStream().text("Part").cut());
  // The reply stays open after its text, so the stream does not end by itself and the disconnect
  // is what must stop the turn.
  held.stall_after_chunks = true;
  account.backend.enqueue_response(std::move(held));
  auto e = engine();
  // Engine, request and manager are parameters because a coroutine keeps those in its own frame;
  // captures would live in the closure object instead.
  Turn turn = account.runtime.block_on([](std::shared_ptr<ChatGptEngine> e, eng::TurnRequest r,
                                          std::shared_ptr<CredentialManager> m) -> rt::Task<Turn> {
    auto stream = e->start_turn(std::move(r));
    Turn t;
    for (;;) {
      auto next = co_await stream.next();
      if (!next) break;
      const bool first_text = std::holds_alternative<eng::event::TextDelta>(*next);
      t.events.push_back(std::move(*next));
      // Waiting for the first text makes sure the request is under way and the partial message has
      // content. The loop then reads on, as the closing event arrives after the disconnect.
      if (first_text) {
        auto leaving = m->disconnect();
        co_await std::move(leaving);
      }
    }
    co_return t;
  }(e, request(), account.manager));
  ASSERT_TRUE(turn.failed());
  EXPECT_EQ(turn.failed()->error, provider_error(StreamErrorKind::Cancelled).message());
  // Aborted, not Other: the manager's in-flight token has cancelled the merged one, and stream
  // reports that as a cancellation and not as a broken connection.
  EXPECT_EQ(turn.failed()->kind, eng::FailureKind::Aborted);
  EXPECT_EQ(turn.failed()->partial.text(), "Part");
}

TEST_F(ChatGptEngineTest, DenialsAreClassifiedBeforeTheirCodes) {
  auto fg = engine(false);
  auto bg = engine(true);
  rt::CancellationToken live, cancelled;
  cancelled.cancel();
  using D = DenialClass;
  // The first four checks pin the order of the tests. A cancelled request or in-flight token beats
  // any code, even Background; after them the Background code or a cancelled background token
  // beats Expired. With all tokens live and consent given, the code speaks for itself.
  EXPECT_EQ(fg->classify_denial(cancelled, live, std::nullopt, PublicErrorCode::Scope), D::Aborted);
  EXPECT_EQ(fg->classify_denial(live, cancelled, std::nullopt, PublicErrorCode::Background), D::Aborted);
  EXPECT_EQ(fg->classify_denial(live, live, std::nullopt, PublicErrorCode::Background), D::BackgroundBlocked);
  EXPECT_EQ(bg->classify_denial(live, live, cancelled, PublicErrorCode::Expired), D::BackgroundBlocked);
  EXPECT_EQ(bg->classify_denial(live, live, live, PublicErrorCode::Expired), D::Public);
  // Consent goes off while the tokens passed in stay live, so the difference between the next two
  // results comes from the engine's background flag alone.
  account.manager->with_state([](manager::State& s) { s.record.background_consent = false; });
  EXPECT_EQ(fg->classify_denial(live, live, std::nullopt, PublicErrorCode::Expired), D::Public);
  EXPECT_EQ(bg->classify_denial(live, live, live, PublicErrorCode::Expired), D::BackgroundBlocked);

  struct Case {
    D denial;
    MaybeError code;
    ProviderError expected;
  };
  // The first two rows carry a code that must be ignored. Of the Public rows, Scope, Catalog and
  // Expired are reworded as stream errors, while Disconnected and Network take the default branch
  // and keep their public text.
  const Case cases[] = {
      {D::Aborted, PublicErrorCode::Scope, provider_error(StreamErrorKind::Cancelled)},
      {D::BackgroundBlocked, PublicErrorCode::Expired, provider_error(StreamErrorKind::BackgroundOff)},
      {D::Public, PublicErrorCode::Scope, provider_error(StreamErrorKind::PlanPermission)},
      {D::Public, PublicErrorCode::Catalog, provider_error(StreamErrorKind::ModelUnavailable)},
      {D::Public, PublicErrorCode::Expired, provider_error(StreamErrorKind::SessionExpired)},
      {D::Public, PublicErrorCode::Disconnected, engine::public_provider_error(PublicErrorCode::Disconnected)},
      {D::Public, PublicErrorCode::Network, engine::public_provider_error(PublicErrorCode::Network)},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::denial_error(c.denial, c.code), c.expected);

  EXPECT_EQ(engine::fixed_table(ProviderError::aborted()), provider_error(StreamErrorKind::Cancelled));
  EXPECT_EQ(engine::fixed_table(ProviderError::other("connection lost mid-stream: reset")),
            provider_error(StreamErrorKind::RequestFailed));
  // A kind fixed_table does not handle must come back unchanged, message included.
  const ProviderError limited(eng::FailureKind::RateLimited, "x");
  EXPECT_EQ(engine::fixed_table(limited), limited);
}

TEST(ChatGptEngineCards, LevelsClampToTheNearestListedLevelTiesGoingLower) {
  using Levels = std::vector<L>;
  struct Case {
    Levels card;
    std::optional<L> requested;
    std::optional<L> expected;
  };
  // Minimal is one step from both Off and Low, so the tie goes to Off; Medium ties between Low and
  // High and goes to Low. Between Low and XHigh, Medium is nearer to Low and High nearer to XHigh.
  // A card with Off alone, or with no levels, gives no level at all, and a request without one
  // stays without.
  const Case cases[] = {
      {{L::Off, L::Low, L::High}, L::Minimal, L::Off},   {{L::Off, L::Low, L::High}, L::Medium, L::Low},
      {{L::Off, L::Low, L::High}, L::High, L::High},     {{L::Off, L::Low, L::High}, L::Max, L::High},
      {{L::Off, L::Low, L::High}, std::nullopt, std::nullopt},
      {{L::Off}, L::High, std::nullopt},                 {{}, L::High, std::nullopt},
      {{L::Low, L::Medium, L::High}, L::Off, L::Low},    {{L::Low, L::XHigh}, L::Medium, L::Low},
      {{L::Low, L::XHigh}, L::High, L::XHigh},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::clamp_level(c.requested, c.card), c.expected);
}

TEST(ChatGptEngineCards, KnownFamiliesByPrefixAndTheCatalogsFactsOnTop) {
  struct Case {
    std::string slug;
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> output;
    std::vector<L> levels;
    bool images;
    bool complete;
  };
  // A suffix does not hide the family: "gpt-5.2-codex" and "o4-mini-high" still get their family's
  // facts. Yet "gpt-6.1" and "gpt-6-mini" differ in window, 475000 against 258400, so the prefixes
  // have to be told apart. Slugs of no known family, here "o1" and "codex-mini", get a 32000
  // window, no images and an incomplete mark.
  const Case cases[] = {
      {"gpt-4.1-mini", 1047576, 32768, {L::Off}, true, true},
      {"gpt-4o", 128000, 16384, {L::Off}, true, true},
      {"gpt-5.2-codex", 400000, 128000, {L::Off, L::Minimal, L::Low, L::Medium, L::High}, true, true},
      {"gpt-6.1", 475000, std::nullopt, {L::Low, L::Medium, L::High, L::XHigh, L::Max}, true, true},
      {"gpt-6.15", 475000, std::nullopt, {L::Low, L::Medium, L::High, L::XHigh, L::Max}, true, true},
      {"gpt-6-mini", 258400, std::nullopt, {L::Low, L::Medium, L::High, L::XHigh, L::Max}, true, true},
      {"o4-mini-high", 200000, 100000, {L::Low, L::Medium, L::High}, true, true},
      {"o3-pro", 200000, 100000, {L::Low, L::Medium, L::High}, true, true},
      {"o1", 32000, std::nullopt, {L::Off}, false, false},
      {"codex-mini", 32000, std::nullopt, {L::Off}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    auto [card, complete] = engine::catalog_model_card(CatalogEntry{c.slug, "Name", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(card.id, c.slug);
    EXPECT_EQ(card.display_name, "Name");
    EXPECT_EQ(card.context_window, c.window);
    EXPECT_EQ(card.max_output_tokens, c.output);
    EXPECT_EQ(card.thinking_levels, c.levels);
    EXPECT_EQ(card.capabilities().supports_images(), c.images);
    EXPECT_FALSE(card.pricing);
    EXPECT_EQ(complete, c.complete);
  }
  // Facts given by the catalog replace the family's: the window becomes 272000, images go and Low
  // is the one level left. The output limit has no catalog value here and stays at the family's
  // 128000.
  auto [card, complete] = engine::catalog_model_card(CatalogEntry{"gpt-5", "GPT-5", 272000, false, std::vector<L>{L::Low}});
  EXPECT_EQ(card.context_window, 272000u);
  EXPECT_EQ(card.input_modalities, std::vector<eng::Modality>{eng::Modality::Text});
  EXPECT_EQ(card.thinking_levels, std::vector<L>{L::Low});
  EXPECT_EQ(card.max_output_tokens, 128000u);
  EXPECT_TRUE(complete);
  // For an unknown slug the card is complete when the catalog supplies window, images and levels
  // together; leaving out the levels on the next line is enough to make it incomplete.
  EXPECT_TRUE(engine::catalog_model_card(CatalogEntry{"new", "N", 1000, true, std::vector<L>{L::Off}}).second);
  EXPECT_FALSE(engine::catalog_model_card(CatalogEntry{"new", "N", 1000, true, std::nullopt}).second);
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
