/*
 * Runs the reader of graded answers over transcripts kept in a JSON fixture file, so a new case is
 * added as data and needs no code. Each case is wrapped in a session document, parsed into a
 * record and turned into events, and the events are compared as JSON with the wanted list.
 */
#include "store/review/graded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"

namespace veltrani::store {
namespace {

using core::Json;

Json fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(VELTRANI_TESTDATA_DIR) / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // Unparsable text marks the test failed and yields an empty array, which the caller's check for
  // emptiness then stops on.
  auto v = core::parse_json(s.str());
  EXPECT_TRUE(v) << name;
  return v ? *v : Json::array();
}

Json event_value(const GradeEvent& e) {
  return Json{{"nodeId", e.node_id},
              {"callId", e.call_id},
              {"at", e.at ? Json(*e.at) : Json(nullptr)},
              {"attempt", e.attempt},
              {"grade", review_grade_name(e.grade)}};
}

// Each case: a review rider's node ids (or null for none), a transcript,
// and the graded answers it must yield, in order.
TEST(GradedAnswers, TranscriptFixtures) {
  const Json cases = fixture("graded_answers.json");
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    const std::string name = c["name"];
    Json doc = Json{{"id", "chat_review"}, {"messages", c["messages"]}};
    if (!c["rider"].is_null()) {
      doc["review"] =
          Json{{"nodeIds", c["rider"]}, {"startedAt", "2025-03-05T10:00:00.000Z"}, {"results", Json::array()}};
    }
    auto record = SessionRecord::from_json(doc);
    ASSERT_TRUE(record) << name << ": " << record.error();
    ASSERT_EQ(record->review.has_value(), !c["rider"].is_null()) << name;
    // Checked before the events are compared, since a misspelt message could otherwise yield no
    // event and pass a case that wants none.
    for (const auto& m : record->messages) ASSERT_EQ(m.raw(), nullptr) << name << ": a message the fixture misspelt";

    Json got = Json::array();
    for (const auto& e : review::graded_answers(*record)) got.push_back(event_value(e));
    EXPECT_EQ(got, c["want"]) << name << "\n got " << got.dump();
  }
}

}  // namespace
}  // namespace veltrani::store
