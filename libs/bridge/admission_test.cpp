/*
 * Checks the bookkeeping that ties tool calls announced in the model's stream (intents) to the
 * calls that really arrive over the bridge. The tests play both sides: they push intents straight
 * into the public vector, deliver calls with bridge_call, close the batch with complete_batch and
 * then ask try_admit which calls may run. Those steps share one Admission, so their order matters:
 * ids stay spent, and next_message clears the state of a batch but not the declared tools.
 */
#include "bridge/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::bridge {
namespace {

using core::Json;
using K = Violation::Kind;

Json parse(const char* text) { return core::parse_json(text).value(); }

class AdmissionTest : public ::testing::Test {
 protected:
  // Two tools are declared, so a call can be wrong either by naming an undeclared tool or by
  // naming the other declared one.
  Admission a{std::vector<std::string>{"quiz", "search"}};

  // Stands in for the stream side, where an intent is added once its content block has closed.
  void intent(std::string id, std::string name, const char* input) {
    a.intents.push_back(Intent{std::move(id), std::move(name), parse(input)});
  }
  // Returns the ids admitted by this one try_admit, not the whole of a.admitted. After "b" and
  // then "a" have been admitted in separate rounds, the second call gives just "a". A violation
  // fails the test and yields an empty list.
  std::vector<std::string> admitted_ids() {
    auto now = a.try_admit();
    EXPECT_TRUE(now) << (now ? "" : now.error().message());
    std::vector<std::string> ids;
    if (now) {
      for (const auto& c : *now) ids.push_back(c.id);
    }
    return ids;
  }
  // An expected that holds success has no error to read, so success is mapped to a
  // value-initialised kind first.
  static K kind_of(const std::expected<void, Violation>& r) { return r ? K{} : r.error().kind; }
};

TEST_F(AdmissionTest, ACallNeedsAFreshUsableId) {
  EXPECT_EQ(a.bridge_call(std::nullopt, "quiz", Json::object()).error().kind, K::MissingToolUseId);
  // An empty id counts as missing, just like an absent one.
  EXPECT_EQ(a.bridge_call("", "quiz", Json::object()).error().kind, K::MissingToolUseId);
  ASSERT_TRUE(a.bridge_call("t1", "quiz", Json::object()));
  EXPECT_EQ(a.bridge_call("t1", "quiz", Json::object()).error().kind, K::ReusedToolUseId);
  // An undeclared tool still spends its id.
  EXPECT_EQ(a.bridge_call("t2", "Bash", Json::object()).error(), Violation::undeclared_tool("Bash"));
  EXPECT_EQ(a.bridge_call("t2", "quiz", Json::object()).error().kind, K::ReusedToolUseId);
  // Of the calls so far only the first "t1" is waiting; the refused ones left nothing in pending.
  EXPECT_EQ(a.pending.size(), 1u);
  // Ids stay spent for the life of the process.
  a.next_message();
  // The waiting call is gone with its message, yet the next check shows that its id is not
  // released.
  EXPECT_TRUE(a.pending.empty());
  EXPECT_EQ(a.bridge_call("t1", "quiz", Json::object()).error().kind, K::ReusedToolUseId);
  EXPECT_TRUE(a.bridge_call("t3", "quiz", Json::object()));
}

TEST_F(AdmissionTest, NothingIsAdmittedBeforeTheBatchIsComplete) {
  // The program makes its MCP call before the message stops, even before
  // the intent's block has closed.
  ASSERT_TRUE(a.bridge_call("t1", "quiz", parse(R"({"n":1})")));
  // An open batch is not an error: try_admit succeeds with an empty list and the call goes on
  // waiting.
  EXPECT_TRUE(admitted_ids().empty());
  intent("t1", "quiz", R"({"n":1})");
  // Even a matching intent is not enough while the batch is open, since further intents may still
  // follow.
  EXPECT_TRUE(admitted_ids().empty());
  EXPECT_FALSE(a.fully_admitted());
  ASSERT_TRUE(a.complete_batch());
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"t1"});
  EXPECT_TRUE(a.fully_admitted());
  ASSERT_EQ(a.admitted.size(), 1u);
  EXPECT_EQ(a.admitted[0], (engine::ToolCall{"t1", "quiz", parse(R"({"n":1})")}));
  EXPECT_TRUE(admitted_ids().empty());  // nothing pending any more
}

TEST_F(AdmissionTest, CallsAfterTheStopAreAdmittedOneByOne) {
  intent("a", "quiz", "{}");
  intent("b", "search", R"({"q":"x"})");
  ASSERT_TRUE(a.complete_batch());
  ASSERT_TRUE(a.bridge_call("b", "search", parse(R"({"q":"x"})")));
  // The call for "b" is admitted although "a" was announced first and has not arrived; calls need
  // not come in the order of the intents.
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"b"});
  EXPECT_FALSE(a.fully_admitted());
  ASSERT_TRUE(a.bridge_call("a", "quiz", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(a.fully_admitted());
  // The admitted list keeps the order of admission, so "b" stands before "a".
  EXPECT_EQ(a.admitted[0].id, "b");
}

TEST_F(AdmissionTest, ArgumentsMustEqualTheIntentAsJsonValues) {
  // Key order in an object does not matter, but array order, an extra null member and the
  // difference between 1 and 1.0 do.
  struct Case {
    const char* intent;
    const char* call;
    const char* name;
    bool admitted;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", "quiz", true},
      {R"({"n":1.0})", R"({"n":1})", "quiz", false},
      {R"({"n":1})", R"({"n":1.0})", "quiz", false},
      {R"({"b":[1,2]})", R"({"b":[2,1]})", "quiz", false},
      {R"({"a":1})", R"({"a":1,"b":null})", "quiz", false},
      {R"({})", R"({})", "search", false},  // another declared tool than announced
  };
  for (const auto& c : cases) {
    // A new Admission for each row, because the rows reuse the id "t" and a spent id would be
    // refused.
    Admission fresh(std::vector<std::string>{"quiz", "search"});
    fresh.intents.push_back(Intent{"t", "quiz", parse(c.intent)});
    ASSERT_TRUE(fresh.complete_batch());
    // Recording the call succeeds even in the mismatching rows; the comparison with the intent
    // happens in try_admit.
    ASSERT_TRUE(fresh.bridge_call("t", c.name, parse(c.call)));
    auto got = fresh.try_admit();
    EXPECT_EQ(got.has_value(), c.admitted) << c.intent << " / " << c.call;
    if (!c.admitted) {
      EXPECT_EQ(got.error().kind, K::IntentMismatch);
    }
  }
}

TEST_F(AdmissionTest, AdmissionIsAllOrNothing) {
  intent("a", "quiz", R"({"n":1})");
  intent("b", "quiz", R"({"n":2})");
  ASSERT_TRUE(a.bridge_call("a", "quiz", parse(R"({"n":1})")));
  // "b" was announced with n = 2 and is called with n = 3, while "a" matches. The one mismatch
  // must hold back both.
  ASSERT_TRUE(a.bridge_call("b", "quiz", parse(R"({"n":3})")));
  ASSERT_TRUE(a.complete_batch());
  EXPECT_EQ(a.try_admit().error().kind, K::IntentMismatch);
  EXPECT_TRUE(a.admitted.empty());
  // Both calls are still pending, so the failed attempt did not consume the matching one.
  EXPECT_EQ(a.pending.size(), 2u);
  // A call whose id no intent carries is a mismatch too.
  Admission b(std::vector<std::string>{"quiz"});
  b.intents.push_back(Intent{"x", "quiz", Json::object()});
  ASSERT_TRUE(b.complete_batch());
  ASSERT_TRUE(b.bridge_call("y", "quiz", Json::object()));
  EXPECT_EQ(b.try_admit().error().kind, K::IntentMismatch);
}

TEST_F(AdmissionTest, ABatchNeedsDistinctIntents) {
  // A batch without a single intent is invalid.
  EXPECT_EQ(kind_of(a.complete_batch()), K::InvalidBatch);
  intent("d", "quiz", "{}");
  // Two intents with the same id could not be told apart by a call, even though their name and
  // input are equal.
  intent("d", "quiz", "{}");
  EXPECT_EQ(kind_of(a.complete_batch()), K::InvalidBatch);
  EXPECT_EQ(a.intents.size(), 2u);  // a failure changes nothing
  EXPECT_FALSE(a.batch_complete);
}

TEST_F(AdmissionTest, CancellingDependsOnWhereTheCallStands) {
  // Before the batch completes: the intent stays until complete_batch drops it.
  intent("p", "quiz", "{}");
  intent("q", "quiz", "{}");
  ASSERT_TRUE(a.bridge_call("p", "quiz", Json::object()));
  a.cancel("p");
  EXPECT_TRUE(a.pending.empty());
  EXPECT_TRUE(a.cancelled.contains("p"));
  EXPECT_EQ(a.intents.size(), 2u);
  ASSERT_TRUE(a.complete_batch());
  // Two intents shrink to one: "p" was cancelled while the batch was open and is dropped here.
  ASSERT_EQ(a.intents.size(), 1u);
  EXPECT_EQ(a.intents[0].id, "q");
  // An admitted call cannot be cancelled.
  ASSERT_TRUE(a.bridge_call("q", "quiz", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"q"});
  a.cancel("q");
  EXPECT_FALSE(a.cancelled.contains("q"));
  EXPECT_TRUE(a.fully_admitted());
}

TEST_F(AdmissionTest, CancellingAfterTheBatchCompletedDropsTheIntentAtOnce) {
  intent("p", "quiz", "{}");
  intent("q", "quiz", "{}");
  ASSERT_TRUE(a.complete_batch());
  ASSERT_TRUE(a.bridge_call("q", "quiz", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"q"});
  // "p" is announced but not called, so the batch still waits for it.
  EXPECT_FALSE(a.fully_admitted());
  a.cancel("p");
  // Cancelling the last outstanding intent completes the batch without another call arriving.
  EXPECT_TRUE(a.fully_admitted());
}

TEST_F(AdmissionTest, TheProgramsOwnToolResultsPassOnlyForUnknownIds) {
  intent("i", "quiz", "{}");
  intent("j", "quiz", "{}");
  ASSERT_TRUE(a.complete_batch());
  ASSERT_TRUE(a.bridge_call("j", "quiz", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"j"});
  // "k" was never announced; the cancellation alone is enough to have its result refused below.
  a.cancel("k");
  // One id for each refused state: announced but not called, admitted, and cancelled.
  for (const char* refused : {"i", "j", "k"}) {
    EXPECT_EQ(kind_of(a.stream_tool_result_gate(refused)), K::RefusedBeforeAdmission) << refused;
  }
  EXPECT_TRUE(a.stream_tool_result_gate("other"));
}

TEST_F(AdmissionTest, ANewTurnStartsAFreshBatch) {
  intent("t1", "quiz", "{}");
  ASSERT_TRUE(a.complete_batch());
  ASSERT_TRUE(a.bridge_call("t1", "quiz", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"t1"});
  // Puts an entry into cancelled, so that the check after next_message has something to find
  // cleared.
  a.cancel("zz");
  a.next_message();
  EXPECT_TRUE(a.intents.empty() && a.pending.empty() && a.admitted.empty() && a.cancelled.empty());
  EXPECT_FALSE(a.batch_complete);
  EXPECT_EQ(a.declared.size(), 2u);
  intent("t2", "search", "{}");
  ASSERT_TRUE(a.complete_batch());
  ASSERT_TRUE(a.bridge_call("t2", "search", Json::object()));
  EXPECT_EQ(admitted_ids(), std::vector<std::string>{"t2"});
  EXPECT_TRUE(a.fully_admitted());
  // The new batch does not make the id of the earlier turn usable again.
  EXPECT_EQ(a.bridge_call("t1", "quiz", Json::object()).error().kind, K::ReusedToolUseId);
}

}  // namespace
}  // namespace veltrani::bridge
