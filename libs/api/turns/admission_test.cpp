// Turn admission over a real state and data folder, and the dismissal
// builders with the parked dismissals they apply after a turn.
#include "api/turns/admission.h"

#include <gtest/gtest.h>

#include "api/state.h"
#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using testing::FailingRandom;
using testing::write_file;

// Throws when the value cannot be dumped, which fails the calling test. Expectations built on this
// compare text, so the order of keys counts as well as their values.
std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

// Pastes the arguments into JSON text unescaped, so `messages` must be a whole JSON array and
// `kind` a plain word. An empty `kind` leaves the key out, which is how a session that is not a
// practice session is made. The fixed id "chat_d" is the one the parked dismissals test loads, and
// the fixed updatedAt lets it see that a save moved the time.
store::SessionRecord record(std::string_view messages, std::string_view kind = "") {
  std::string text = R"({"id":"chat_d","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)";
  if (!kind.empty()) text += R"("kind":")" + std::string(kind) + R"(",)";
  text += R"("messages":)" + std::string(messages) + "}";
  return store::SessionRecord::from_json(core::parse_json(text).value()).value();
}

// A reply asking a quiz question (q1) and a read (x), nothing answered.
constexpr std::string_view kQuestion =
    R"([{"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}},
        {"type":"toolCall","id":"x","name":"read","arguments":{}}]}])";
// A practice problem p1, answered cleanly.
constexpr std::string_view kProblem =
    R"([{"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"p1","name":"problem","arguments":{}}]},
        {"role":"toolResult","id":"r1","toolCallId":"p1","toolName":"problem","content":[],"isError":false}])";

// Builds a real AppState over a temporary folder that starts without a settings.json, so a test
// begins with no model chosen and adds settings when it needs them.
class AdmissionTest : public ::testing::Test {
 protected:
  // The variable is removed from the whole test process before the state is built, so a key set on
  // the machine cannot turn the missing-credential case into an admission.
  AdmissionTest() {
    ::unsetenv("ANTHROPIC_API_KEY");
    state = AppState::build(ServerConfig::create(data.path()), core::Secret::from_text(std::string(64, 'a')),
                            rt.executor(), cancel);
    // The tap needs the state's event source, which exists only after the build above; hence the
    // optional member filled in here.
    events.emplace(state->events);
  }
  // Runs before the members are destroyed, so the boot tasks still have their runtime and data
  // folder while they wind down. Cancelling comes first, since the joins wait for tasks that may
  // otherwise run on. The limit of five seconds holds for each task, not for all of them together.
  ~AdmissionTest() override {
    cancel.cancel();
    for (const auto& task : state->boot_tasks) rt.block_on(task.join_for(std::chrono::seconds(5)));
  }

  // Tests call this after the state was built, and even between two calls on the same state, so
  // they rely on the file being read again for each decision.
  void settings(std::string_view json) { write_file(data.path() / "settings.json", json); }

  // For cases that must be refused. An unexpected admission is recorded as a failure and answered
  // with an empty ApiError, because error() may not be read from a result that holds a value, and
  // an ASSERT cannot be used in a function that returns one.
  ApiError refused(const std::optional<store::SessionModelSettings>& session) {
    auto admitted = admit_strong(*state, session, EnginePurpose::Conversation);
    EXPECT_FALSE(admitted);
    return admitted ? ApiError{} : admitted.error();
  }

  // Declared first and so destroyed last: the state built on its executor and the event tap are
  // gone before the runtime is.
  rt::Runtime rt{2, 1};
  rt::CancellationToken cancel;
  testing::TempDir data;
  std::shared_ptr<AppState> state;
  std::optional<testing::EventTap> events;
};

TEST_F(AdmissionTest, RefusalsNameTheSlotOrProviderToSetUp) {
  // No settings have been written yet, so neither a session model nor a strong slot exists.
  EXPECT_EQ(refused(std::nullopt).status, 503);
  EXPECT_EQ(compact(refused(std::nullopt).body),
            R"({"error":"No model is configured for the strong slot. Pick one under Settings → Models.",)"
            R"("code":"models_not_configured","missing":["strong"]})");

  // The session's own model wins over the strong slot; its provider has no key.
  settings(R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"local"}}},
               "customProvider":{"baseUrl":"http://127.0.0.1:9","models":["local"]}})");
  store::SessionModelSettings own;
  own.model = store::session::ModelRef{"anthropic-api", "claude-haiku-4-5"};
  EXPECT_EQ(compact(refused(own).body),
            R"({"error":"The anthropic-api credential is missing. Add it under Settings → Providers.",)"
            R"("code":"provider_key_missing","provider":"anthropic-api","slots":["strong"]})");
  // This provider has its own wording that asks the learner to connect, in place of the general
  // sentence about a missing credential.
  own.model = store::session::ModelRef{"claude-cli", "opus"};
  EXPECT_EQ(refused(own).body["error"],
            "The Claude integration is unavailable — connect Claude under Settings → Providers.");

  // The endpoint is there but does not offer the model: the build's reason
  // is given instead of a missing credential.
  own.model = store::session::ModelRef{"openai-compat", "gone"};
  // The settings written above still apply: the custom endpoint lists "local" alone, so "gone"
  // gets as far as the build and fails there. The code stays the same as for a missing key; the
  // detail tells the two apart.
  auto error = refused(own);
  EXPECT_EQ(error.body["code"], "provider_key_missing");
  EXPECT_EQ(error.body["detail"], R"("gone" is not offered by the custom endpoint)");
}

// With no session settings, both the model and the thinking level have to come from the strong
// slot. The purpose must not change either of them.
TEST_F(AdmissionTest, AdmitsTheStrongSlotWithItsLevelForEitherPurpose) {
  settings(R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"local"},"thinkingLevel":"high"}},
               "customProvider":{"baseUrl":"http://127.0.0.1:9","models":["local"]}})");
  for (auto purpose : {EnginePurpose::Conversation, EnginePurpose::Background}) {
    auto admitted = admit_strong(*state, std::nullopt, purpose);
    // Stops the test on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(admitted) << compact(admitted.error().body);
    EXPECT_EQ(admitted->provider, "openai-compat");
    EXPECT_EQ(admitted->model, "local");
    EXPECT_EQ(admitted->slot, agents::slots::Slot::Strong);
    EXPECT_EQ(admitted->thinking, engine::ThinkingLevel::High);
    EXPECT_EQ(admitted->engine->identity().model, "local");
  }
}

TEST_F(AdmissionTest, BackgroundCompactionNeedsAModelAndNeverUsesTheChatGptAccount) {
  auto session = record("[]");
  EXPECT_FALSE(background_compaction_allowed(*state, session));
  settings(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"}}}})");
  // Allowed although no key is set up, while admit_strong refuses the same model in the refusals
  // test. A true answer here is about the choice of model and does not promise that admission will
  // succeed.
  EXPECT_TRUE(background_compaction_allowed(*state, session));
  // The strong slot still names a model that was just allowed, so the refusal shows that the
  // session's own choice is the one judged. Neither a connection nor consent has been set up here.
  session.settings = store::SessionModelSettings{store::session::ModelRef{"chatgpt-subscription", "gpt-5"}, {}, {}};
  EXPECT_FALSE(background_compaction_allowed(*state, session));
}

TEST(Dismissals, QuestionDismissalsCloseOnlyAnOpenQuestion) {
  auto open = record(kQuestion);
  struct Case {
    const char* name;
    std::string call;
    std::string details;
    std::optional<std::string> text;  // none: no entry
  };
  // The flag has to be the JSON boolean true; the string "true" does not count. Call x is as
  // unanswered as q1 but is a read, so being open is not enough, and q9 does not occur in the
  // record.
  const std::vector<Case> cases = {
      {"default text", "q1", R"({"dismissed":true})", "The learner dismissed this question without answering."},
      {"the learner's text", "q1", R"({"dismissed":true,"text":"not now"})", "not now"},
      {"a text that is not a string", "q1", R"({"dismissed":true,"text":5})",
       "The learner dismissed this question without answering."},
      {"not dismissed", "q1", R"({"dismissed":false})", std::nullopt},
      {"dismissed as a string", "q1", R"({"dismissed":"true"})", std::nullopt},
      {"not a question", "x", R"({"dismissed":true})", std::nullopt},
      {"unknown call", "q9", R"({"dismissed":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto details = core::parse_json(c.details).value();
    auto entry = build_question_dismissal(open, c.call, details);
    ASSERT_TRUE(entry) << c.name;
    // Presence is compared first, so past the next line the entry is known to exist and can be
    // dereferenced.
    ASSERT_EQ(entry->has_value(), c.text.has_value()) << c.name;
    if (!c.text) continue;
    const auto* result = (*entry)->tool_result();
    ASSERT_NE(result, nullptr);
    // Ids are minted at random, so only the prefix can be checked.
    EXPECT_TRUE(result->id.starts_with("msg_")) << result->id;
    EXPECT_EQ(result->tool_call_id, "q1");
    // The tool's name is not passed in; it has to be taken from the open call in the record.
    EXPECT_EQ(result->tool_name, "quiz");
    EXPECT_EQ(compact(result->content[0].to_json()), compact({{"type", "text"}, {"text", *c.text}}));
    // The details are kept whole, even a "text" of 5 that was not used as the result's text.
    EXPECT_EQ(result->details, details);
    EXPECT_FALSE(result->is_error);
  }
}

TEST(Dismissals, ProblemDismissalsAndTheSynthesizedConclusion) {
  auto practice = record(kProblem, "practice");
  auto entry = build_problem_dismissal(practice, "p1");
  // Two checks: the outer one that no id failed to mint, the inner one that there is a marker to
  // add.
  ASSERT_TRUE(entry && *entry);
  ASSERT_NE((*entry)->marker(), nullptr);
  EXPECT_EQ((*entry)->marker()->custom_type, "problem-dismissed");
  EXPECT_FALSE(build_problem_dismissal(practice, "p2").value());

  EXPECT_TRUE(synthesized_conclude_for_next_input(practice)->empty()) << "no dismissal yet";
  // The marker has to be in the transcript before a conclusion is made up; the same record without
  // it gave none just above.
  practice.messages.push_back(std::move(**entry));
  auto conclusion = synthesized_conclude_for_next_input(practice);
  ASSERT_TRUE(conclusion);
  ASSERT_EQ(conclusion->size(), 2u);
  EXPECT_NE((*conclusion)[0].assistant(), nullptr);
  EXPECT_NE((*conclusion)[1].tool_result(), nullptr);

  // The same messages, dismissal included, in a record without a kind: the kind alone makes the
  // difference.
  auto teach = record(kProblem);
  teach.messages = practice.messages;
  EXPECT_TRUE(synthesized_conclude_for_next_input(teach)->empty()) << "not a practice session";
}

TEST(Dismissals, AFailingRandomSourceFailsInsteadOfReusingAFixedId) {
  FailingRandom broken;
  auto question = record(kQuestion);
  auto details = core::Json{{"dismissed", true}};
  // The question is open and dismissed, so an id is needed and its failure must reach the caller.
  EXPECT_FALSE(build_question_dismissal(question, "q1", details, broken));
  // Nothing to add needs no id.
  EXPECT_TRUE(build_question_dismissal(question, "q9", details, broken).has_value());
  EXPECT_FALSE(build_problem_dismissal(record(kProblem, "practice"), "p1", broken));
  EXPECT_FALSE(synthesized_conclude_for_next_input(record(kProblem, "practice"), broken));
  // The rest of the text comes from the system's description of the error, which differs between
  // platforms, so the start is all that is compared.
  EXPECT_TRUE(compact(mint_failed(core::IoError::from_errno(EIO)).body).starts_with(R"({"error":"id mint failed: )"));
}

TEST_F(AdmissionTest, ParkedDismissalsApplyInOrderAgainstTheCurrentRecord) {
  ASSERT_TRUE(state->chats->save(record(kQuestion)));
  // Both entries close q1. The first adds a tool result, making two messages with the reply; the
  // second then finds the question answered and adds nothing.
  apply_parked_dismissals(*state, "chat_d",
                          {{ParkedDismissal::Question{"q1", {{"dismissed", true}}}},
                           {ParkedDismissal::Question{"q1", {{"dismissed", true}, {"text", "again"}}}}});
  auto saved = state->chats->load("chat_d").value();
  ASSERT_EQ(saved.loaded()->messages.size(), 2u) << "the second finds the question answered";
  EXPECT_NE(saved.loaded()->updated_at, "2024-01-01T00:00:00.000Z");
  // One event for the whole list, not one per dismissal. Taking it also empties the tap for the
  // check that follows.
  EXPECT_EQ(events->take(rt), (std::vector<std::string>{"record-changed"}));

  // Nothing applies: the record is saved as it was and nothing is announced.
  apply_parked_dismissals(*state, "chat_d", {{ParkedDismissal::Problem{"p1"}}});
  EXPECT_EQ(state->chats->load("chat_d")->loaded()->messages.size(), 2u);
  EXPECT_TRUE(events->take(rt).empty());

  // A session that is gone: the list is dropped.
  apply_parked_dismissals(*state, "chat_gone", {{ParkedDismissal::Problem{"p1"}}});
  // Applying to a session that is gone must not create its file.
  EXPECT_FALSE(state->chats->exists("chat_gone"));
}

}  // namespace
}  // namespace veltrani::api
