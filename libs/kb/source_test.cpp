/*
 * Checks the exact JSON text that the to_json overloads write for sample records. The test first
 * builds the records that are filled step by step, then puts them with inline ones in a table of
 * name, JSON value and expected text. One loop turns each value into compact text and compares it
 * as a whole, so a moved, missing or extra key makes its case fail.
 */
#include "kb/source.h"

#include <gtest/gtest.h>

namespace veltrani::kb {
namespace {

// Comparing text instead of Json values makes the key order part of the check.
std::string text(const core::Json& v) { return core::dump_compact(v).value(); }

// The conversion runs while the table is built, so value already holds the finished JSON; name is
// printed only when a comparison fails.
struct Case {
  const char* name;
  core::Json value;
  const char* expected;
};

TEST(KbRecords, WriteKeysInFixedOrderAndLeaveOutOnlyWhatMayBeLeftOut) {
  KbProvenance full_provenance;
  // Filled back to front: the written order must not follow the fill order.
  full_provenance.quote = "q";
  full_provenance.message_index = 3;
  full_provenance.message_id = "m";
  full_provenance.session_title = "T";
  full_provenance.session_id = "s";

  // Leaves kind, label and note unset, so their keys must be missing, while messageIndex must
  // appear although it is 0.
  KbAnnotation bare_annotation;
  bare_annotation.quote = "passage";
  bare_annotation.message_id = "m1";
  bare_annotation.message_index = 0;

  // Starts from the bare record so that the two annotation cases differ only in the three optional
  // texts, again set in reverse of the written order.
  KbAnnotation full_annotation = bare_annotation;
  full_annotation.note = "n";
  full_annotation.label = "l";
  full_annotation.kind = "exam";

  // An empty title and a count of 0 are values, not absences: both keys must be written, and only
  // discipline and the two times are left out.
  KbSessionSummary bare_summary{.id = "s1", .title = "", .kind = "teach", .message_count = 0};
  KbSessionSummary full_summary{.id = "s2",
                                .title = "Cells",
                                .kind = "practice",
                                .discipline = "biology",
                                .created_at = "2024-05-01T10:00:00Z",
                                .updated_at = "2024-05-02T10:00:00Z",
                                .message_count = 4};

  // The last two cases show that an empty vector gives [] rather than null, and that records are
  // not sorted: b stays ahead of a.
  const Case cases[] = {
      {"notes source", to_json(KbSourceRef{.kind = KbSourceKind::Notes, .title = "a.md"}),
       R"({"kind":"notes","title":"a.md"})"},
      {"session source",
       to_json(KbSourceRef{.kind = KbSourceKind::Session, .session_id = "s", .title = "T", .date = "2024-05-01"}),
       R"({"kind":"session","sessionId":"s","title":"T","date":"2024-05-01"})"},
      {"review without due", to_json(KbReview{.strength = -2}), R"({"strength":-2,"nextDue":null})"},
      {"review with due", to_json(KbReview{.strength = 3, .next_due = "2024-06-01T00:00:00.000Z"}),
       R"({"strength":3,"nextDue":"2024-06-01T00:00:00.000Z"})"},
      {"marks", to_json(KbMarks{.highlights = {.key = 1, .exam = 2, .confusing = 3}, .shaky = true}),
       R"({"highlights":{"key":1,"exam":2,"confusing":3},"shaky":true})"},
      {"bare provenance", to_json(KbProvenance{.session_id = "s", .message_id = "m"}),
       R"({"sessionId":"s","messageId":"m"})"},
      {"full provenance", to_json(full_provenance),
       R"({"sessionId":"s","sessionTitle":"T","messageId":"m","messageIndex":3,"quote":"q"})"},
      {"annotation without colour", to_json(bare_annotation),
       R"({"messageIndex":0,"messageId":"m1","quote":"passage"})"},
      {"full annotation", to_json(full_annotation),
       R"({"messageIndex":0,"messageId":"m1","kind":"exam","quote":"passage","label":"l","note":"n"})"},
      {"bare summary", to_json(bare_summary), R"({"id":"s1","title":"","kind":"teach","messageCount":0})"},
      {"full summary", to_json(full_summary),
       R"({"id":"s2","title":"Cells","kind":"practice","discipline":"biology","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","messageCount":4})"},
      {"message without time", to_json(KbMessage{.index = 2, .id = "m", .role = "tutor", .text = "x"}),
       R"({"index":2,"id":"m","role":"tutor","text":"x"})"},
      {"message with time",
       to_json(KbMessage{.index = 0, .id = "m", .role = "learner", .text = "x", .time = "2024-05-01T10:00:00Z"}),
       R"({"index":0,"id":"m","role":"learner","text":"x","time":"2024-05-01T10:00:00Z"})"},
      {"empty list", to_json(std::vector<KbSourceRef>{}), "[]"},
      {"list in order",
       to_json(std::vector<KbSourceRef>{{.kind = KbSourceKind::Notes, .title = "b"},
                                        {.kind = KbSourceKind::Notes, .title = "a"}}),
       R"([{"kind":"notes","title":"b"},{"kind":"notes","title":"a"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace veltrani::kb
