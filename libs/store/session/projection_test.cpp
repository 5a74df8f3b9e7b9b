/*
 * Checks how a session record becomes the message list a model sees, and how compaction shortens
 * that list. Records are built from JSON text with record() and the results are mostly compared as
 * compact text, so key order and exact wording count as well as values. The incremental Projector
 * is held to the one-shot projection as its reference. Compaction changes the record in place, so
 * later steps of a test depend on earlier ones.
 */
#include "store/session/projection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/session/compaction.h"
#include "store/session/testing/test_util.h"

namespace veltrani::store {
namespace {

using testing::compact;
using testing::record;

// One record covers many rewriting rules. Session-only keys such as id, quote, intent and
// contextWindow are removed, while the unknown key `mine` passes through. The handoff becomes a
// user message, the artifact disappears, and a message with an unknown role is kept whole, id
// included.
TEST(Projection, RewritesEachKindOfMessage) {
  // In u1 the quoted CRLF and the final newline give just two `> ` lines, and the id `missing`
  // matches no attachment, so no note is added. In u2 the content is only white space, so the
  // attachment note stands alone.
  auto rec = record(R"([
    {"role":"user","id":"u1","content":"why?","timestamp":"t","quote":{"messageId":"a0","text":"a\r\nb\n"},"intent":"explain","attachmentIds":["missing"],"mine":1},
    {"role":"custom","id":"k1","customType":"probe-handoff","content":"hand over","display":true},
    {"role":"custom","id":"k2","customType":"artifact","content":"not for the model"},
    {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"c1","name":"quiz","arguments":{}},{"type":"toolCall","id":"c2","name":"read","arguments":null}],"contextWindow":9,"stopReason":"toolUse"},
    {"role":"toolResult","id":"r1","toolCallId":"c1","toolName":"quiz","details":{"d":1}},
    {"role":"odd","id":"raw1","content":"kept whole"},
    {"role":"user","id":"u2","content":"  ","attachmentIds":["att_1"]},
    {"role":"assistant","id":"a2","content":[{"type":"toolCall","id":"c3","name":"probe","arguments":{}}],"stopReason":"aborted"},
    {"role":"assistant","id":"a3","content":[{"type":"toolCall","id":"c4","name":"probe","arguments":{}}],"errorMessage":""}])",
                    R"("attachments":[{"id":"att_1","name":"a.txt","kind":"file","path":"s/a.txt","size":3}])");
  // Call c1 has a result, whose missing content and isError are filled in as [] and false. Call c2
  // has none, so a placeholder is added behind the genuine result r1. Calls c3 and c4 get no
  // placeholder, because their replies carry the stop reason "aborted" or an errorMessage key.
  EXPECT_EQ(compact(projection::project_for_model(rec)),
            R"([{"role":"user","content":"> a\n> b\n\nwhy?","timestamp":"t","mine":1},)"
            R"({"role":"user","content":"hand over"},)"
            R"({"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"quiz","arguments":{}},)"
            R"({"type":"toolCall","id":"c2","name":"read","arguments":null}],"stopReason":"toolUse"},)"
            R"({"role":"toolResult","toolCallId":"c1","toolName":"quiz","content":[],"isError":false},)"
            R"({"role":"toolResult","toolCallId":"c2","toolName":"read","content":[{"type":"text",)"
            R"("text":"Interrupted — continue without a result for this tool call."}],"isError":false},)"
            R"({"role":"odd","id":"raw1","content":"kept whole"},)"
            R"({"role":"user","content":"[The learner attached 1 item to this message. They are copies saved in this )"
            R"(session; open them with your file tools by the path shown.]\n- a.txt — unknown type, 3 bytes — path )"
            R"(`s/a.txt` — text: open it with `read`"},)"
            R"({"role":"assistant","content":[{"type":"toolCall","id":"c3","name":"probe","arguments":{}}],"stopReason":"aborted"},)"
            R"({"role":"assistant","content":[{"type":"toolCall","id":"c4","name":"probe","arguments":{}}],"errorMessage":""}])");
}

TEST(Projection, AttachmentNoteFollowsTheTextAndHonoursThePdfSwitch) {
  // Only p has an entry in the attachments; p2 is skipped, so the note must count 1 item although
  // the message names two.
  auto rec = record(R"([{"role":"user","id":"u","content":"see this","attachmentIds":["p","p2"]}])",
                    R"("attachments":[{"id":"p","name":"x.pdf","kind":"file","path":"s/x.pdf","readAs":"pdf","size":1}])");
  const std::string off = compact(projection::project_for_model_with(rec, false));
  EXPECT_NE(off.find(R"("content":"see this\n\n[The learner attached 1 item)"), std::string::npos) << off;
  EXPECT_NE(off.find("the PDF reader is switched off in Settings"), std::string::npos) << off;
}

TEST(Projection, StartsAtTheKeptMessageBehindTheSummary) {
  // Holds six messages, m1 to m6, without brackets so that each record below can append its own
  // marker. m5 has an unknown role, which shows that such a message can be the kept one too.
  const char* five = R"({"role":"user","id":"m1","content":"1"},{"role":"user","id":"m2","content":"2"},
      {"role":"user","id":"m3","content":"3"},{"role":"user","id":"m4","content":"4"},{"role":"odd","id":"m5"},
      {"role":"user","id":"m6","content":"6"})";
  auto rec = record(std::string("[") + five +
                    R"(,{"role":"custom","id":"cmp","customType":"compaction","content":"SUMMARY","details":{"firstKeptMessageId":"m5"}}])");
  EXPECT_EQ(compact(projection::project_for_model(rec)),
            R"([{"role":"user","content":"SUMMARY"},{"role":"odd","id":"m5"},{"role":"user","content":"6"}])");

  // Details that name no existing message, are not an object, or hold a non-text id give no
  // starting point. Nothing is cut then: seven stored messages yield six, the marker itself adding
  // none.
  for (const char* details : {R"({"firstKeptMessageId":"nowhere"})", R"("text")", R"({"firstKeptMessageId":5})"}) {
    auto whole = record(std::string("[") + five +
                        R"(,{"role":"custom","id":"cmp","customType":"compaction","content":"S","details":)" + details + "}]");
    EXPECT_EQ(projection::project_for_model(whole).size(), 6u) << details;
  }
}

TEST(Projection, ResultsElsewhereInTheTailCloseTheirCalls) {
  // A call answered later (not right after its reply) gets nothing synthesised.
  auto rec = record(R"([
    {"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":{}}]},
    {"role":"user","id":"u","content":"x"},
    {"role":"toolResult","id":"r","toolCallId":"c"}])");
  // Three stored messages give three projected ones. A placeholder for call c would make four, and
  // the model would see two results for one call.
  EXPECT_EQ(projection::project_for_model(rec).size(), 3u);
}

// The projection is rendered from views of the record; what it gives must
// stay what the store has always given for its fixture session (the golden
// file was written by the projection that built fresh JSON throughout).
TEST(Projection, TheFixtureSessionProjectsAsBefore) {
  auto read = [](const char* name) {
    std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return core::parse_json(text.str()).value();
  };
  const auto rec = SessionRecord::from_json(read("session_full.json"));
  // The record is dereferenced below, so a failed load must stop the test here.
  ASSERT_TRUE(rec) << rec.error();
  const core::Json expected = read("session_full.projected.json");
  for (const char* key : {"pdfReader", "noPdfReader"}) {
    const auto projected = projection::project_for_model_with(*rec, std::string_view(key) == "pdfReader");
    EXPECT_EQ(compact(projected), compact(expected.at(key))) << key;
  }
}

// A turn appends to its record between model steps and asks again; the
// answer must be what projecting the whole record gives, also when the new
// messages change what came before them.
TEST(Projector, UpdatesMatchTheWholeProjection) {
  // update() returns how many leading views from the previous update still hold. That can be more
  // than 0 only when the appended messages leave the earlier views unchanged.
  struct Case {
    const char* name;
    const char* before;  // the record's messages at the first update
    const char* after;   // messages appended before the second update
    bool whole_again;    // the second update projects everything again
  } cases[] = {
      {"a step's reply and its results", R"([{"role":"user","id":"u","content":"q"}])",
       R"({"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":{}}],"stopReason":"toolUse"},
          {"role":"toolResult","id":"r","toolCallId":"c","toolName":"n","content":[{"type":"text","text":"x"}]},
          {"role":"custom","id":"k","customType":"subagent-steer","content":"job done"},
          {"role":"user","id":"u2","content":"steer","quote":{"messageId":"u","text":"q"}})",
       false},
      {"a result for a call given a placeholder",
       R"([{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":{}}]},
           {"role":"user","id":"u","content":"meanwhile"}])",
       R"({"role":"toolResult","id":"r","toolCallId":"c","toolName":"n"})", true},
      {"a result right after trailing placeholders",
       R"([{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":{}}]}])",
       R"({"role":"toolResult","id":"r","toolCallId":"other","toolName":"n"})", true},
      {"a new compaction",
       R"([{"role":"user","id":"m1","content":"1"},{"role":"user","id":"m2","content":"2"}])",
       R"({"role":"custom","id":"cmp","customType":"compaction","content":"S","details":{"firstKeptMessageId":"m2"}})",
       true},
      {"nothing new", R"([{"role":"user","id":"m1","content":"1"}])", "", false},
  };
  // In the second case the placeholder for c stands before the user message and must go once r
  // arrives. In the third, the new result belongs ahead of the trailing placeholder, since
  // placeholders follow the genuine results. In the fourth, the start moves to m2. Each alters
  // views already given out, so 0 is expected.
  for (const Case& c : cases) {
    SessionRecord rec = record(c.before);
    projection::Projector p(true);
    EXPECT_EQ(p.update(rec), 0u) << c.name;
    const std::size_t before = p.views().size();
    EXPECT_EQ(p.views(), projection::project_views(rec, true)) << c.name;
    if (*c.after != '\0') {
      const SessionRecord more = record(std::string("[") + c.after + "]");
      for (const auto& m : more.messages) rec.messages.push_back(m);
    }
    const std::size_t kept = p.update(rec);
    EXPECT_EQ(kept, c.whole_again ? 0u : before) << c.name;
    EXPECT_EQ(p.views(), projection::project_views(rec, true)) << c.name;
    std::vector<core::Json> rendered;
    // A view is rendered together with its record, here the grown one, which confirms that kept
    // views still give the right text after the append.
    for (const auto& v : p.views()) rendered.push_back(projection::to_json(rec, v));
    EXPECT_EQ(compact(rendered), compact(projection::project_for_model(rec))) << c.name;
  }
}

TEST(Compaction, OutcomesInOrder) {
  auto rec = record(R"([{"role":"user","id":"m1","content":"1"},{"role":"user","id":"m2","content":"2"},
                        {"role":"user","id":"m3","content":"3"}])");
  auto req = [](std::string kept, std::string summary = "sum") {
    return CompactionRequest{"cmp_1", std::move(summary), std::move(kept), 5000, "anthropic:m", "2026-01-01T00:00:00.000Z"};
  };
  // This request is wrong twice, with a white-space summary and an unknown id, which pins that the
  // summary is checked first.
  EXPECT_EQ(compaction::apply_compaction(rec, req("nowhere", " \n\t")).kind, CompactionOutcome::DiscardedEmptySummary);
  EXPECT_EQ(compaction::apply_compaction(rec, req("nowhere")).kind, CompactionOutcome::UnknownKeptId);
  EXPECT_EQ(rec.messages.size(), 3u);

  auto applied = compaction::apply_compaction(rec, req("m2", " sum "));
  ASSERT_EQ(applied.kind, CompactionOutcome::Applied);
  EXPECT_EQ(applied.debug_text(), R"(Applied { marker_id: "cmp_1" })");
  ASSERT_EQ(rec.messages.size(), 4u);
  // The marker's text is preamble, blank line, summary. The summary's outer spaces are kept; white
  // space matters only to the emptiness check.
  EXPECT_EQ(compact(rec.messages.back().to_json()),
            std::string(R"({"role":"custom","id":"cmp_1","customType":"compaction","content":")") +
                std::string(compaction::kPreamble) +
                R"(\n\n sum ","display":true,"details":{"firstKeptMessageId":"m2","tokensBefore":5000,)"
                R"("model":"anthropic:m","at":"2026-01-01T00:00:00.000Z"},"timestamp":"2026-01-01T00:00:00.000Z"})");
  // The comparison above uses the constant itself and would pass with any wording, so the byte
  // length is pinned separately.
  EXPECT_EQ(compaction::kPreamble.size(), 162u);

  // The active marker already keeps from m2. Asking for m2 again, or for the earlier m1, would
  // drop no further messages, so both are skipped.
  EXPECT_EQ(compaction::apply_compaction(rec, req("m2")).kind, CompactionOutcome::SkippedNoAdvance);
  EXPECT_EQ(compaction::apply_compaction(rec, req("m1")).kind, CompactionOutcome::SkippedNoAdvance);
  // m3 lies beyond m2, so this request advances. Its own id lets the checks below tell the two
  // markers apart.
  auto second = req("m3");
  second.id = "cmp_2";
  ASSERT_EQ(compaction::apply_compaction(rec, second).kind, CompactionOutcome::Applied);
  EXPECT_EQ(compaction::active_compaction(rec)->marker->id, "cmp_2");
  EXPECT_EQ(compaction::active_compaction(rec)->details.first_kept_message_id, "m3");
}

TEST(Compaction, DetailsKeepUnknownKeysAfterTheirOwn) {
  // `x` comes first in the input but last in the output, and a null `at` reads as absent, so it is
  // not written back.
  auto d = CompactionDetails::from_json(core::parse_json(R"({"x":[1],"firstKeptMessageId":"m","at":null})").value());
  ASSERT_TRUE(d);
  EXPECT_EQ(compact(d->to_json()), R"({"firstKeptMessageId":"m","x":[1]})");
  EXPECT_FALSE(CompactionDetails::from_json(core::parse_json(R"({"tokensBefore":"5"})").value()));
}

TEST(Compaction, ContextEstimate) {
  struct Case {
    const char* name;
    const char* messages;
    std::uint64_t overhead;
    std::uint64_t estimate;
  };
  // The first case adds 1000 + 200 + 50 = 1250 and leaves the overhead out, because reported usage
  // replaces the guess from bytes. In the second, 7 + 3 = 10 and the negative output count adds
  // nothing. A latest reply without input-side counts falls back to bytes / 4 plus overhead. Sizes
  // are summed over the messages before dividing, with no brackets or commas counted.
  const Case cases[] = {
      {"usage of the latest reply",
       R"([{"role":"assistant","id":"a","usage":{"inputTokens":1000,"outputTokens":200,"cacheReadTokens":50}}])", 4000, 1250},
      {"cache reads alone count",
       R"([{"role":"assistant","id":"a","usage":{"cacheReadTokens":7,"cacheWriteTokens":3,"outputTokens":-1}}])", 0, 10},
      // 10 bytes of projection ("abcdefgh" with its quotes) / 4, plus the overhead.
      {"no reply", R"(["abcdefgh"])", 4000, 4002},
      {"reply without input counts",
       R"([{"role":"assistant","id":"a","content":[{"type":"text","text":"hello there"}],"usage":{"outputTokens":200}}])", 4000,
       4000 + std::string(R"({"role":"assistant","content":[{"type":"text","text":"hello there"}],"usage":{"outputTokens":200}})").size() / 4},
      {"only the latest reply is looked at",
       R"([{"role":"assistant","id":"a","usage":{"inputTokens":900}},"abcdefghij"])", 0, 900},
      {"an earlier reply does not stand in",
       R"([{"role":"assistant","id":"a","usage":{"inputTokens":900}},{"role":"assistant","id":"b"}])", 0,
       (std::string(R"({"role":"assistant","content":[],"usage":{"inputTokens":900}})").size() +
        std::string(R"({"role":"assistant","content":[]})").size()) / 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction::projected_context_estimate(record(c.messages), c.overhead), c.estimate) << c.name;
  }
}

// The reply with 190000 input tokens lies before the kept m2, so it no longer describes what the
// model will see. Using it would make the compacted session look as full as before.
TEST(Compaction, EstimateAfterACompactionIgnoresUsageFromBeforeIt) {
  auto rec = record(R"([{"role":"user","id":"m1","content":"a long history"},
    {"role":"assistant","id":"a1","usage":{"inputTokens":190000}},
    {"role":"user","id":"m2","content":"q"}])");
  ASSERT_EQ(compaction::apply_compaction(rec, {"cmp", "S", "m2", 190000, std::nullopt, "t"}).kind, CompactionOutcome::Applied);
  // Summary message plus the kept learner message.
  core::Json summary = core::Json::object();
  summary["role"] = "user";
  summary["content"] = std::string(compaction::kPreamble) + "\n\nS";
  // Both sizes are added before the division by 4; rounding each one down first could come out one
  // lower.
  const std::uint64_t expected =
      (compact(summary).size() + std::string(R"({"role":"user","content":"q"})").size()) / 4 + 4000;
  EXPECT_EQ(compaction::projected_context_estimate(rec, 4000), expected);

  rec.messages.push_back(StoredMessage::from_json(core::parse_json(R"({"role":"assistant","id":"a2","usage":{"inputTokens":3000}})").value()));
  // A reply made after the marker counts again, and its 3000 stands alone without the overhead.
  EXPECT_EQ(compaction::projected_context_estimate(rec, 4000), 3000u);
}

}  // namespace
}  // namespace veltrani::store
