/*
 * Checks the marker builders, the failure test of job results and the synthesized conclusion of a
 * dismissed problem against exact expected text. The builders are given literal ids and
 * timestamps, so the outputs can be compared whole, mostly as content strings and compact JSON,
 * where the order of keys counts as well as their values. Tables of cases cover the texts that
 * vary with a job's kind and result; the dismissal test instead assembles small session records
 * from JSON fragments and looks at what comes back. The tests share no state, only the small
 * helpers that build or serialize messages.
 */
#include "agents/steer.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"

namespace veltrani::agents::steer {
namespace {

using core::Json;
using store::testing::compact;

// Goes through StoredMessage so that a check sees the stored form, with the role, the display flag
// and any omitted keys, which the struct's fields alone would not show.
Json written(const store::MarkerMessage& m) { return store::StoredMessage(m).to_json(); }

// The table sits on the edges of the rule: what counts as a missing brief, where the failure
// prefix begins to match, and which kinds are tested at all.
TEST(SteerMarkers, FailureTestOfJobResults) {
  struct Case {
    const char* kind;
    const char* result;  // JSON; "null" for a job without a result
    bool failed;
  };
  // A brief of 7 is not a string and counts as missing, while an empty string is present and lacks
  // the prefix, so it passes. The prefix needs its capital letter and its colon: "PDF failed:" is
  // 11 bytes, so the 10 bytes of "PDF failed" cannot match. The quiz row has no result and still
  // does not fail, because its kind has no rule.
  const Case cases[] = {
      {"research", "null", true},
      {"research", R"({})", true},
      {"research", R"({"brief":7})", true},
      {"research", R"({"brief":""})", false},
      {"research", R"({"brief":"Research failed: timeout"})", true},
      {"research", R"({"brief":"Research failed:"})", true},
      {"research", R"({"brief":"research failed: timeout"})", false},
      {"pdf", R"({"brief":"PDF failed"})", false},          // 10 bytes: never a failure
      {"pdf", R"({"brief":"PDF failed:"})", true},
      {"pdf", R"({"brief":"PDF failed: no such file"})", true},
      {"pdf", "null", true},
      {"demo", R"({"html":""})", true},
      {"demo", R"({"title":"x"})", true},
      {"demo", R"({"html":"<p>"})", false},
      {"visual", R"({"svg":""})", true},
      {"visual", R"({"svg":"<svg/>"})", false},
      {"visual", "null", true},
      {"quiz", "null", false},
  };
  for (const auto& c : cases) {
    // The kind and result are streamed into the message because a failing row could not otherwise
    // be told from its neighbours.
    EXPECT_EQ(job_result_failed(c.kind, Json::parse(c.result)), c.failed) << c.kind << " " << c.result;
  }
}

// Both outcomes of each known kind are covered, along with the text that stands in when an
// optional field of the result is absent.
TEST(SteerMarkers, ResultTexts) {
  struct Case {
    const char* kind;
    const char* result;
    std::string text;
  };
  // A failed brief is still appended after the instructions, so the model sees the reason; with no
  // brief at all the text ends at the blank line. A demo without a title is called "demo", and
  // absent notes leave nothing after their label. The scholar row carries a research failure
  // prefix, yet gets the generic sentence, since prefixes are read only for the kinds that own
  // them.
  const Case cases[] = {
      {"research", R"({"brief":""})",
       "[background result: research] The research brief for your earlier question arrived. Weave its findings into "
       "the lesson where they belong, and surface its source citations when you use them.\n\n"},
      {"research", R"({"brief":"Research failed: no sources"})",
       "[background result: research] The research job failed — no usable brief. Say so plainly and fall back to "
       "your own knowledge, or re-dispatch with a tighter question.\n\nResearch failed: no sources"},
      {"research", R"({"citedSources":[]})",
       "[background result: research] The research job failed — no usable brief. Say so plainly and fall back to "
       "your own knowledge, or re-dispatch with a tighter question.\n\n"},
      {"pdf", R"({"brief":"Pages 1-3: ...","path":"notes/ch1.pdf"})",
       "[background result: pdf] The reading brief for notes/ch1.pdf arrived. Use it with its page citations.\n\n"
       "Pages 1-3: ..."},
      {"pdf", R"({"brief":"Short"})",
       "[background result: pdf] The reading brief for  arrived. Use it with its page citations.\n\nShort"},
      {"pdf", R"({"brief":"PDF failed: unreadable"})",
       "[background result: pdf] The PDF reading job failed. Say so plainly; ask the learner about the file or "
       "re-dispatch if the path or question was the problem.\n\nPDF failed: unreadable"},
      {"demo", R"({"html":"<p>","title":"Pendulum","notes":"two sliders"})",
       "[background result: demo] The interactive demo \"Pendulum\" is built, tested, and now embedded in the "
       "lesson. Teach with it: reference its controls and readouts by name — an artifact never pointed at is "
       "decoration. Builder notes: two sliders"},
      {"demo", R"({"html":"<p>"})",
       "[background result: demo] The interactive demo \"demo\" is built, tested, and now embedded in the lesson. "
       "Teach with it: reference its controls and readouts by name — an artifact never pointed at is decoration. "
       "Builder notes: "},
      {"demo", R"({"html":"","notes":"failed check"})",
       "[background result: demo] The demo build failed verification and was not delivered. Teach the concept in "
       "prose, or re-dispatch with a tighter brief (a re-call produces a new version). Builder notes: failed check"},
      {"visual", R"({"svg":"<svg/>","notes":"n"})",
       "[background result: visual] The figure you briefed is finished and now shown in the lesson. Reference it as "
       "you teach — point at its labels by name. Maker notes: n"},
      {"visual", "null",
       "[background result: visual] The figure job failed — nothing was delivered. Fall back to prose or an inline "
       "diagram, or re-dispatch with a tighter brief. Maker notes: "},
      {"scholar", R"({"brief":"Research failed: x"})", "[background result: scholar] A background job finished."},
  };
  for (const auto& c : cases) {
    const Json result = Json::parse(c.result);
    // A parsed null becomes a null pointer, the way a JobRef says that the job has no result. The
    // job only points at the result, which therefore has to stay alive until the marker is built.
    const JobRef job{"job_1", c.kind, "call_9", result.is_null() ? nullptr : &result};
    const auto m = job_result_marker(job, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(m.content, c.text) << c.kind << " " << c.result;
    // The details echo the result unchanged, whether or not it counted as failed. For a job
    // without one, compact(result) is "null", so the key is expected to be present with a null
    // value.
    EXPECT_EQ(compact(m.details.value()),
              std::string(R"({"jobId":"job_1","kind":")") + c.kind + R"(","toolCallId":"call_9","result":)" +
                  compact(result) + "}");
  }
}

// The id derives from the job id alone, so two markers that differ in type, content and timestamp
// still collide on it.
TEST(SteerMarkers, ResultAndAbortShareOneId) {
  const Json result = Json::parse(R"({"brief":"ok"})");
  const auto done = job_result_marker({"job_7", "research", "call_1", &result}, "t1");
  const auto aborted = job_abort_marker({"job_7", "research", "call_1", nullptr}, "t2");
  Json shape = written(done);
  // The wording is covered by the table of result texts; blanking it here leaves the envelope, its
  // key order and the nested details to compare.
  shape["content"] = "...";
  EXPECT_EQ(compact(shape),
            R"({"role":"custom","id":"steer-job_7","customType":"subagent-steer","content":"...","display":true,)"
            R"("details":{"jobId":"job_7","kind":"research","toolCallId":"call_1","result":{"brief":"ok"}},)"
            R"("timestamp":"t1"})");
  EXPECT_EQ(aborted.id, done.id);
  EXPECT_EQ(aborted.custom_type, "subagent-abort");
  // An abort has no result key at all, unlike the result marker, which writes null when there is
  // none.
  EXPECT_EQ(compact(*aborted.details), R"({"jobId":"job_7","kind":"research","toolCallId":"call_1"})");
  EXPECT_EQ(aborted.timestamp, "t2");
}

// The known kinds share one sentence frame and differ only in the name of the job and of what will
// not arrive.
TEST(SteerMarkers, AbortTexts) {
  const std::pair<const char*, std::string> cases[] = {
      {"pdf", "PDF reading job; no brief is coming"},
      {"visual", "figure job; no figure is coming"},
      {"demo", "demo build; no demo is coming"},
      {"research", "research job; no brief is coming"},
  };
  for (const auto& [kind, what] : cases) {
    EXPECT_EQ(job_abort_marker({"j", kind, "c", nullptr}, "t").content,
              "[background job aborted] The learner ended this " + what +
                  ". Acknowledge that in one sentence and continue without the result; re-dispatching later is "
                  "allowed.");
  }
  // An unknown kind is named by its own string, as in "this scholar job", and the closing sentence
  // is slightly shorter than for the known kinds.
  EXPECT_EQ(job_abort_marker({"j", "scholar", "c", nullptr}, "t").content,
            "[background job aborted] The learner ended this scholar job; no result is coming. Acknowledge that in "
            "one sentence and continue; re-dispatching later is allowed.");
}

// Covers the markers whose text takes no input. Those without details leave the key out of the
// stored JSON instead of writing it as null.
TEST(SteerMarkers, FixedTextsAndIds) {
  const auto next = next_problem_marker("msg_1", "t");
  EXPECT_EQ(compact(written(next)),
            R"({"role":"custom","id":"msg_1","customType":"practice-next","content":"[next problem] That's my explicit go-ahead: )"
            R"(pose the next problem per your selection rules — or, if the arc is complete (retests done), wrap the )"
            R"(session up in text instead.","display":true,"timestamp":"t"})");

  const auto handoff = probe_handoff_marker("chat_42", "t");
  // The id is built from the chat id, so chat_42 gives the same id each time and a second hand-off
  // in that chat would be recognizable as a duplicate.
  EXPECT_EQ(handoff.id, "probe-handoff-chat_42");
  EXPECT_EQ(handoff.custom_type, "probe-handoff");
  EXPECT_EQ(handoff.content,
            "[probe complete — begin planning] Plan the full teaching arc from my measured understanding to my goal. "
            "Re-read the teaching method first: identify the foundational truths I already hold, design the motivated "
            "derivation from exactly there, and think it through properly before acting. Then author the plan map and "
            "present it — I'll accept it or ask for changes.");
  EXPECT_FALSE(handoff.details);

  // The empty content is still written as an empty string, so a reader of the stored message finds
  // the key.
  EXPECT_EQ(compact(written(problem_dismissed_marker("msg_2", "t"))),
            R"({"role":"custom","id":"msg_2","customType":"problem-dismissed","content":"","display":true,"timestamp":"t"})");
}

TEST(SteerMarkers, PracticeThinking) {
  // Without a confidence, both the suffix in the text and the key in the details are absent.
  const auto plain = practice_thinking_marker("m", "I used conservation of energy", std::nullopt, "t");
  EXPECT_EQ(plain.content, "[Your thinking] I used conservation of energy");
  EXPECT_EQ(compact(*plain.details), R"({"text":"I used conservation of energy"})");

  // Zero is a confidence the learner gave, so the builder has to test for presence and not for a
  // nonzero value; 0 yields "(confidence: 0%)" and a 0 in the details.
  const auto zero = practice_thinking_marker("m", "guess", 0, "t");
  EXPECT_EQ(zero.content, "[Your thinking] guess\n\n(confidence: 0%)");
  EXPECT_EQ(compact(*zero.details), R"({"text":"guess","confidence":0})");
  EXPECT_EQ(practice_thinking_marker("m", "sure", 100, "t").content, "[Your thinking] sure\n\n(confidence: 100%)");
}

TEST(SteerMarkers, GraphContext) {
  const std::vector<Proposition> picks{{"n1", "Osmosis", "Water follows solute."},
                                       {"n2", "Turgor", "Pressure on the wall."}};
  // With no chains their heading disappears from the text, while the details keep an empty array.
  const auto bare = graph_context_marker("m", picks, {}, "t");
  const std::string heading =
      "[session context — picked from your knowledge map] This practice session exercises the following "
      "propositions (the bracketed ids are what the problem tool's `target` field takes):\n";
  EXPECT_EQ(bare.content, heading + "\n[n1] Osmosis: Water follows solute.\n[n2] Turgor: Pressure on the wall.");
  EXPECT_EQ(compact(*bare.details),
            R"({"propositions":[{"id":"n1","name":"Osmosis","statement":"Water follows solute."},)"
            R"({"id":"n2","name":"Turgor","statement":"Pressure on the wall."}],"chains":[]})");

  // The ids n3 and n4 are not among the picks, which shows that chains are rendered from their ids
  // without a lookup. Premises are joined by " + ", so {n1, n3} with conclusion n2 reads "n1 + n3
  // → n2", and a single premise has no plus sign.
  const std::vector<Chain> chains{{{"n1", "n3"}, "n2"}, {{"n2"}, "n4"}};
  const auto with_chains = graph_context_marker("m", picks, chains, "t");
  EXPECT_EQ(with_chains.content, heading +
                                     "\n[n1] Osmosis: Water follows solute.\n[n2] Turgor: Pressure on the wall."
                                     "\n\nReasoning chains among the picks (context, not tags):\n"
                                     "\nn1 + n3 → n2\nn2 → n4");
  EXPECT_EQ(compact(with_chains.details->at("chains")),
            R"([{"premises":["n1","n3"],"conclusion":"n2"},{"premises":["n2"],"conclusion":"n4"}])");

  EXPECT_EQ(compact(*graph_context_marker("m", {}, {}, "t").details), R"({"propositions":[],"chains":[]})");
}

// The call id derives from the message id, a1 giving c_a1, so several replies in one record keep
// distinct calls. The arguments stay empty because the name of the call is enough to count as a
// conclusion.
std::string conclude_reply(const char* id) {
  return std::string(R"({"role":"assistant","id":")") + id +
         R"(","content":[{"type":"toolCall","id":"c_)" + id + R"(","name":"conclude","arguments":{}}]})";
}
std::string dismissed(const char* id) {
  return std::string(R"({"role":"custom","id":")") + id + R"(","customType":"problem-dismissed","content":""})";
}
// A posed problem that nobody dismissed; on its own it must not lead to a conclusion.
constexpr const char* kProblem =
    R"({"role":"assistant","id":"p","content":[{"type":"toolCall","id":"c_p","name":"problem","arguments":{}}]})";

TEST(SteerMarkers, DismissalConclusion) {
  using store::testing::record;
  // True when the record needs no synthesized conclusion: it is empty, holds only an open problem,
  // or has a conclude call after its last dismissal.
  const auto nothing = [](const std::string& messages) {
    return !synthesize_dismissal_conclude(record(messages), "call_1", "msg_a", "msg_r", "t").has_value();
  };
  EXPECT_TRUE(nothing("[]"));
  EXPECT_TRUE(nothing(std::string("[") + kProblem + "]"));
  EXPECT_TRUE(nothing("[" + dismissed("d1") + "," + conclude_reply("a1") + "]"));
  EXPECT_TRUE(nothing("[" + dismissed("d1") + "," + conclude_reply("a1") + "," + dismissed("d2") + "," +
                      conclude_reply("a2") + "]"));

  // Two dismissals with a conclusion between them: the last one counts.
  const auto pair = synthesize_dismissal_conclude(
      record(std::string("[") + kProblem + "," + dismissed("d1") + "," + conclude_reply("a1") + "," +
             dismissed("d2") + R"(,{"role":"user","id":"u","content":"hm"}])"),
      "call_1", "msg_a", "msg_r", "2024-05-01T10:00:00.000Z");
  // A search that accepted a conclude call anywhere in the record would stop at a1 and return
  // nothing, though a1 answers d1 and not d2. The user message after d2 does not count as a
  // conclusion. The assertion is fatal because the lines below dereference the pair.
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->size(), 2u);
  const auto& call = *(*pair)[0].assistant();
  EXPECT_EQ(call.id, "msg_a");
  EXPECT_EQ(call.provider, "veltrani");
  EXPECT_EQ(call.model, "synthetic");
  EXPECT_EQ(call.stop_reason, "toolUse");
  // No model ran for this message, so usage, error and context window stay unset.
  EXPECT_FALSE(call.usage || call.error_message || call.context_window);
  ASSERT_EQ(call.content.size(), 1u);
  EXPECT_EQ(call.content[0].as_tool_call()->id, "call_1");
  // The rung and missClass keys are written as null, not left out, so the arguments keep their
  // full set of keys.
  EXPECT_EQ(compact(call.content[0].as_tool_call()->arguments),
            R"({"outcome":"dismissed","verdict":"The learner dismissed the problem without concluding it.",)"
            R"("rung":null,"missClass":null,"retest":true})");

  const auto& result = *(*pair)[1].tool_result();
  EXPECT_EQ(result.id, "msg_r");
  // The result repeats the id of the call; this pairs the two messages in the conversation.
  EXPECT_EQ(result.tool_call_id, "call_1");
  EXPECT_EQ(result.tool_name, "conclude");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.timestamp, "2024-05-01T10:00:00.000Z");
  // The synthesized flag is what sets this result apart from that of a conclude call made by a
  // model.
  EXPECT_EQ(compact(*result.details), R"({"synthesized":true,"outcome":"dismissed"})");
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].as_text()->text,
            "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, once "
            "and addressed to them directly — if you already delivered them in this reply, stop with no further text — "
            "then END YOUR TURN with no further tool calls. Never pose the next problem in this same reply — it waits "
            "for their explicit go-ahead. Between problems, answer their questions about the concluded one.");
}

}  // namespace
}  // namespace veltrani::agents::steer
