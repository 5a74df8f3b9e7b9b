/*
 * Checks job records from text to struct and back, and then their changes in memory. A table of
 * texts pins down which ones load and the exact message and position of those that do not. The
 * writing tests compare compact dumps, so key order and left-out keys count as much as values. The
 * operation tests work on copies of one prepared record, which shows both what a change replaces
 * and what it keeps.
 */
#include "store/jobs/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrani::store {
namespace {

using core::Json;

// Four of the five required keys, with "status" left for the case to supply. With the opening
// brace it fills 63 columns, so the added text starts at column 64, and changing its length shifts
// the expected columns below.
constexpr std::string_view kHead = R"("id":"job_a","kind":"research","chatId":"c1","toolCallId":"t1")";

// The added text brings its own leading comma.
std::string with_head(std::string_view rest) { return "{" + std::string(kHead) + std::string(rest) + "}"; }

TEST(JobRecordReading, FileTextsLoadOrFailWithTheirMessage) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // none: loads
  };
  // The expected column is that of the last character of the faulty part: null in {"id":null}
  // covers columns 7 to 10, so 10 is reported. For the object form with a value, the place is the
  // end of the whole status object, column 83, although the message names the 1 inside it. A
  // delivery without a status points at the delivery's own brace in column 107, not at the
  // record's in 108.
  const std::vector<Case> cases = {
      {"minimal", with_head(R"(,"status":"running")"), std::nullopt},
      {"not JSON", "{\"id\": ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
       "column 7"},
      {"kind twice", R"({"id":"a","kind":"x","kind":"y"})", "duplicate field `kind` at line 1 column 27"},
      {"null id", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"number id", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"status in another case", with_head(R"(,"status":"Running")"),
       "unknown variant `Running`, expected one of `running`, `done`, `error` at line 1 column 82"},
      {"status as its object form", with_head(R"(,"status":{"done":null})"), std::nullopt},
      {"object form with a value", with_head(R"(,"status":{"done":1})"),
       "invalid type: integer `1`, expected unit variant at line 1 column 83"},
      {"status a number", with_head(R"(,"status":1)"),
       "invalid type: integer `1`, expected one of `running`, `done`, `error` at line 1 column 74"},
      {"status missing", "{\n  \"id\": \"a\",\n  \"kind\": \"k\",\n  \"chatId\": \"c\",\n  \"toolCallId\": \"t\"\n}",
       "missing field `status` at line 6 column 1"},
      {"null activity", with_head(R"(,"status":"done","activity":null)"),
       "invalid type: null, expected a string at line 1 column 95"},
      {"an error that is no text", with_head(R"(,"status":"done","error":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 89"},
      {"null optionals", with_head(R"(,"status":"done","input":null,"delivery":null,"error":null,"usage":null)"),
       std::nullopt},
      {"delivery without status", with_head(R"(,"status":"done","delivery":{"kind":"abort"})"),
       "missing field `status` at line 1 column 107"},
      {"delivery kind in another case", with_head(R"(,"status":"done","delivery":{"kind":"Abort","status":"pending"})"),
       "unknown variant `Abort`, expected one of `result`, `abort` at line 1 column 106"},
      {"delivery not an object", with_head(R"(,"status":"done","delivery":true)"),
       "invalid type: boolean `true`, expected struct Delivery at line 1 column 95"},
      {"an array", "[]", "invalid type: sequence, expected struct JobRecord at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = JobRecord::parse(c.text);
    if (c.error) {
      // Has to stop the test here, because error() may only be read when there is no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(JobRecordReading, AbsentAndNullKeysReadAsTheirDefaults) {
  // The object form of the status makes read_dom decline, so this text is read by read_record,
  // nulls included.
  auto r = JobRecord::parse(with_head(R"(,"status":{"error":null},"input":null,"createdAt":null)"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, JobStatus::Error);
  EXPECT_EQ(r->activity, "");
  EXPECT_FALSE(r->input);
  EXPECT_FALSE(r->created_at);
  // Null keys disappear on writing, while the absent activity comes out as an empty text.
  EXPECT_EQ(core::dump_compact(to_json(*r)).value(),
            R"({"id":"job_a","kind":"research","chatId":"c1","toolCallId":"t1","status":"error","activity":""})");
}

TEST(JobRecordWriting, KeysComeInTheirOrderWithCarriedKeysAfterThem) {
  // Scrambled on disk, carried keys at both levels, a repeated carried key.
  const std::string text = R"({"zeta":1,"updatedAt":"u","usage":{"stepCount":0},"errorCode":"job_failed",
    "error":"e","result":{"brief":"b"},"delivery":{"note":"n","status":"delivered","kind":"result"},
    "activity":"failed","status":"error","input":{"question":"q"},"toolCallId":"t","chatId":"c",
    "kind":"research","id":"job_x","createdAt":"c0","alpha":[true],"zeta":2})";
  auto r = JobRecord::parse(text);
  ASSERT_TRUE(r) << r.error();
  // The carried zeta keeps its first value, 1, and stays ahead of alpha as in the text; the
  // delivery's note likewise follows its two named keys.
  EXPECT_EQ(core::dump_compact(to_json(*r)).value(),
            R"({"id":"job_x","kind":"research","chatId":"c","toolCallId":"t","input":{"question":"q"},)"
            R"("status":"error","activity":"failed","delivery":{"kind":"result","status":"delivered","note":"n"},)"
            R"("result":{"brief":"b"},"error":"e","errorCode":"job_failed","usage":{"stepCount":0},)"
            R"("createdAt":"c0","updatedAt":"u","zeta":1,"alpha":[true]})");
  // from_json goes through read_record only, so the round trip also checks that this reader
  // understands what to_json writes.
  auto again = JobRecord::from_json(to_json(*r));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_json(*again), to_json(*r));
}

TEST(JobRecordOperations, EachClosingChangesItsFieldsAndKeepsTheRest) {
  JobRecord base = JobRecord::create("job_1", "research", "c", "t", "T0");
  base.result = Json{{"brief", "old"}};
  base.error = "earlier";
  // Already delivered and carrying a note, so the checks below can tell a replaced delivery from
  // an edited one.
  base.delivery = Delivery{DeliveryKind::Result, DeliveryStatus::Delivered, Json{{"note", 1}}};

  JobRecord done = base;
  done.complete_with_result(Json{{"brief", "new"}}, "T1");
  EXPECT_EQ(done.status, JobStatus::Done);
  EXPECT_EQ(*done.result, (Json{{"brief", "new"}}));
  EXPECT_EQ(done.error, "earlier");
  // Pending again and without the note: the old delivery was replaced.
  EXPECT_EQ(core::dump_compact(to_json(*done.delivery)).value(), R"({"kind":"result","status":"pending"})");
  EXPECT_EQ(done.updated_at, "T1");
  EXPECT_EQ(done.created_at, "T0");

  JobRecord failed = base;
  failed.complete_with_error("went wrong", "job_failed", "T2");
  EXPECT_EQ(failed.status, JobStatus::Error);
  EXPECT_EQ(*failed.result, (Json{{"brief", "old"}}));
  EXPECT_EQ(failed.error, "went wrong");
  EXPECT_EQ(failed.error_code, "job_failed");
  EXPECT_EQ(core::dump_compact(to_json(*failed.delivery)).value(), R"({"kind":"result","status":"pending"})");

  // Starts from the finished copy, not from the base, to show that an abort after completion keeps
  // the new result but overrides the status and the error.
  JobRecord aborted = done;
  aborted.abort_by_learner("T3");
  EXPECT_EQ(aborted.status, JobStatus::Error);
  EXPECT_EQ(*aborted.result, (Json{{"brief", "new"}}));
  EXPECT_EQ(aborted.error, "aborted by learner");
  EXPECT_EQ(aborted.error_code, "aborted_by_learner");
  EXPECT_EQ(core::dump_compact(to_json(*aborted.delivery)).value(), R"({"kind":"abort","status":"pending"})");

  JobRecord delivered = base;
  delivered.mark_delivered("T4");
  // The note survives here, since marking as delivered edits the delivery in place.
  EXPECT_EQ(core::dump_compact(to_json(*delivered.delivery)).value(),
            R"({"kind":"result","status":"delivered","note":1})");
  // A record without a delivery gets only the new time stamp; its status does not move either.
  JobRecord bare = JobRecord::create("job_2", "demo", "c", "t", "T0");
  bare.mark_delivered("T5");
  EXPECT_FALSE(bare.delivery);
  EXPECT_EQ(bare.updated_at, "T5");
  EXPECT_EQ(bare.status, JobStatus::Running);
}

}  // namespace
}  // namespace veltrani::store
