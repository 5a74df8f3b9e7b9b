/*
 * Pins down which stored review riders and annotations are accepted when read from JSON. Bad
 * result entries are dropped one by one, while a rider without node ids or an annotation without
 * its required parts is refused whole.
 */
#include "store/session/rider.h"

#include <gtest/gtest.h>

#include "store/session/annotations.h"

namespace veltrani::store {
namespace {

using core::Json;

TEST(ReviewRider, ReadsResultsStrictlyAndFindsTheFirstMatch) {
  auto r = ReviewRider::from_value(Json::parse(R"({"nodeIds":["n1"],"examId":"","results":[
      {"nodeId":"n1","grade":"partial","attempt":0},
      {"nodeId":"n1","grade":"good","attempt":1,"callId":"c1"},
      {"nodeId":"n1","grade":"miss","attempt":1,"callId":"c2"},
      {"nodeId":"n1","grade":" good","attempt":2},
      {"nodeId":"n1","grade":"good","attempt":-1},
      {"nodeId":"n1","grade":"good","attempt":4294967296},
      {"nodeId":"n1","grade":"good","attempt":4294967295},
      {"grade":"good","attempt":3}]})"));
  ASSERT_TRUE(r);
  // Kept are attempts 0, 1, 1 and 4294967295. Dropped are " good" with its leading space, -1,
  // 4294967296, which is one past the 32-bit range, and the entry without a nodeId.
  EXPECT_EQ(r->results.size(), 4u);
  EXPECT_EQ(r->exam_id, "");
  ASSERT_NE(r->result("n1", 1), nullptr);
  EXPECT_EQ(r->result("n1", 1)->call_id, "c1");
  // Attempt 2 appeared only in the entry with the malformed grade, so there is nothing to find.
  EXPECT_EQ(r->result("n1", 2), nullptr);
  EXPECT_NE(r->result("n1", 4294967295u), nullptr);

  for (const char* none : {R"(null)", R"("x")", R"([])", R"({"nodeIds":[]})", R"({"nodeIds":"n1"})",
                           R"({"results":[{"nodeId":"n","grade":"good","attempt":1}]})"}) {
    EXPECT_FALSE(ReviewRider::from_value(Json::parse(none))) << none;
  }
}

TEST(Annotation, AcceptsOnlyUsableMarks) {
  // A highlight needs a known colour in exact case, while a bookmark loads even with the number 5
  // as its colour. Both need a non-blank id and an anchor with a non-blank messageId.
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"a","kind":"highlight","color":"key","anchor":{"messageId":"m"}})", true},
      {R"({"id":"a","kind":"highlight","anchor":{"messageId":"m"}})", false},
      {R"({"id":"a","kind":"highlight","color":"red","anchor":{"messageId":"m"}})", false},
      {R"({"id":"a","kind":"highlight","color":"Key","anchor":{"messageId":"m"}})", false},
      {R"({"id":"   ","kind":"bookmark","anchor":{"messageId":"m"}})", false},
      {R"({"id":"a","kind":"bookmark","anchor":{"messageId":" "}})", false},
      {R"({"id":"a","kind":"bookmark"})", false},
      {R"({"id":"a","kind":"bookmark","color":5,"anchor":{"messageId":"m","start":2.0,"end":"3"}})", true},
  };
  for (auto [json, ok] : cases) EXPECT_EQ(Annotation::from_value(Json::parse(json)).has_value(), ok) << json;
  auto a = Annotation::from_value(Json::parse(R"({"id":"a","kind":"bookmark","anchor":{"messageId":"m","start":2.0,"end":"3"}})"));
  // Offsets must be integers: 2.0 and the text "3" both fall back to 0 without costing the mark.
  EXPECT_EQ(a->anchor.start, 0u);
  EXPECT_EQ(a->anchor.end, 0u);
}

}  // namespace
}  // namespace veltrani::store
