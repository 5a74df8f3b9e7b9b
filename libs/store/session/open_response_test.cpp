/*
 * Runs the open-response functions on small JSON texts and compares whole results: problem lists
 * in their exact order, overall verdicts, the call waiting for a grade, and redacted messages. The
 * expected texts are part of the contract, since a tutor model reads the problems to correct its
 * call, so a change of wording or order has to be made here as well. Rubric and grade cases go
 * straight to the checkers, while the later tests build a transcript from JSON and pass the
 * resulting record or its messages. Most tests loop over a table of cases and attach the input to
 * the failure message.
 */
#include "store/session/open_response.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using testing::compact;
using testing::record;

Json J(const char* text) { return core::parse_json(text).value(); }

// Starts from an empty list, because parse_rubric judges success by the problems this call
// appended. The expectation inside therefore tests that rule for each input: criteria come back
// exactly when no problem was reported.
std::vector<std::string> rubric_problems(const Json& v) {
  std::vector<std::string> problems;
  auto r = open_response::parse_rubric(v, problems);
  EXPECT_EQ(r.has_value(), problems.empty());
  return problems;
}

// A minimal valid level list, since one level is refused. It is spliced into larger JSON texts, so
// it has to remain a complete array.
const char* kTwoLevels = R"([{"label":"Strong","descriptor":"s"},{"label":"Missing","descriptor":"m"}])";

TEST(Rubric, Problems) {
  using V = std::vector<std::string>;
  // This value is a JSON string whose text starts with neither a bracket nor a brace, so it stays
  // a plain string and is refused as a non-array.
  EXPECT_EQ(rubric_problems(J(R"("not json")")),
            V{"rubric must be an array of {criterion, levels: [{label, descriptor}]}"});
  // Here the text does start like an array but does not parse. The failure ends in the same
  // problem as any other non-array, not in a separate parse error.
  EXPECT_EQ(rubric_problems(J(R"("[")")), V{"rubric must be an array of {criterion, levels: [{label, descriptor}]}"});
  EXPECT_EQ(rubric_problems(J("[]")), V{"rubric must name at least one criterion (or be omitted for the default)"});

  // Builds C0 to C5 with valid levels and a seventh entry with no name. Going over the limit does
  // not stop the later checks, so both the count and the nameless entry are reported. The empty
  // levels of the nameless entry add no problem of their own.
  std::string six = "[";
  for (int i = 0; i < 6; ++i) six += std::string(i ? "," : "") + R"({"criterion":"C)" + std::to_string(i) + R"(","levels":)" + kTwoLevels + "}";
  six += R"(,{"levels":[]}])";
  EXPECT_EQ(rubric_problems(J(six.c_str())), (V{"rubric has 7 criteria; the most is 5", "rubric criterion 7 has no name"}));

  // Names are compared trimmed and without regard to case, so " Thesis " and "thesis" collide, and
  // each message quotes the entry's own trimmed spelling. The repeated criterion still has its
  // levels checked. In Evidence the blank label is reported by its position, counted from 1, and
  // "GOOD" gives two problems: it repeats "Good" and its descriptor is empty.
  EXPECT_EQ(rubric_problems(J(R"([{"criterion":" Thesis ","levels":[{"label":"Only","descriptor":"d"}]},
                                   {"criterion":"thesis","levels":"not an array"},
                                   {"criterion":"Evidence","levels":[{"label":" ","descriptor":"d"},
                                      {"label":"Good","descriptor":"d"},{"label":"GOOD","descriptor":""}]}])")),
            (V{"rubric criterion `Thesis` needs at least 2 levels", "rubric criterion `thesis` appears twice",
               "rubric criterion `thesis` needs a levels array of {label, descriptor}", "level 1 of `Evidence` has no label",
               "level `GOOD` appears twice in `Evidence`", "level `GOOD` of `Evidence` has no descriptor"}));
}

TEST(Rubric, AcceptsJsonTextLikeTheArray) {
  const std::string text = std::string(R"([{"criterion":" A ","levels":)") + kTwoLevels + "}]";
  std::vector<std::string> problems;
  auto from_array = open_response::parse_rubric(J(text.c_str()), problems);
  // Wraps the text in a JSON string instead of parsing it here, so parse_rubric has to do that
  // itself. The two leading spaces check that white space before the bracket does not hide the
  // array. Both calls share one problem list, which stays empty.
  auto from_text = open_response::parse_rubric(Json("  " + text), problems);
  ASSERT_TRUE(from_array && from_text);
  EXPECT_EQ(*from_array, *from_text);
  EXPECT_EQ(*from_array, (std::vector<Criterion>{{"A", {"Strong", "Missing"}}}));
}

TEST(Rubric, BuiltInRubricsCheckAndKeepTheirTexts) {
  // The value 7 has no enumerator. It must still yield a usable rubric, so the fallback is checked
  // along with the three named styles.
  for (RubricStyle s : {RubricStyle::Argument, RubricStyle::Conceptual, RubricStyle::Quantitative, RubricStyle(7)}) {
    std::vector<std::string> problems;
    ASSERT_TRUE(open_response::parse_rubric(open_response::default_rubric(s), problems)) << static_cast<int>(s);
  }
  const Json arg = open_response::default_rubric(RubricStyle::Argument);
  // Compares the whole serialized criterion, which pins the key order (criterion before levels,
  // label before descriptor) as well as the wording.
  EXPECT_EQ(compact(arg[1]),
            R"({"criterion":"Evidence","levels":[{"label":"Strong","descriptor":"Backs the position with accurate, )"
            R"(specific evidence — sources, examples, data — used fairly."},{"label":"Developing","descriptor":"Some )"
            R"(evidence, but thin, general, or not clearly tied to the claim."},{"label":"Missing","descriptor":"No )"
            R"(evidence, or evidence that is inaccurate."}]})");
  EXPECT_EQ(arg.size(), 4u);
  EXPECT_EQ(open_response::default_rubric(RubricStyle::Conceptual)[1]["levels"][0]["descriptor"],
            "Explains why or how, not only what, in the learner's own words.");
  EXPECT_EQ(open_response::default_rubric(RubricStyle(9)), open_response::default_rubric(RubricStyle::Quantitative));
  EXPECT_EQ(open_response::default_rubric(RubricStyle::Quantitative)[2]["levels"][2]["descriptor"], "Too unclear to follow.");
}

// Already in the checked form that validate_grade takes. The order of the levels matters:
// "Missing" comes last and so counts as the lowest, which decides when an overall verdict is
// lowered.
const std::vector<Criterion> kRubric{{"Thesis", {"Strong", "Developing", "Missing"}},
                                     {"Evidence", {"Strong", "Developing", "Missing"}}};

TEST(Grade, Problems) {
  using V = std::vector<std::string>;
  struct Case {
    const char* args;
    bool dont_know;
    V problems;
  };
  // In the first case criteria is not an array, so no criterion is listed as missing, yet overall
  // and summary are still checked. In the second, "thesis" is accepted and the next "Thesis" is a
  // repeat. Evidence has an unknown level, so it does not count as graded and is reported twice,
  // once for the level and once as missing. In the third, absent and blank feedback are treated
  // alike, and an unsure learner rules out "partial".
  const Case cases[] = {
      {R"({"criteria":{},"overall":"great"})", false,
       {"criteria must be an array of {criterion, level, feedback}", "overall must be one of good, partial or miss",
        "summary must not be empty"}},
      {R"({"criteria":[{"criterion":" Style ","level":"Strong","feedback":"f"},
                       {"criterion":"thesis","level":"strong","feedback":"f"},
                       {"criterion":"Thesis","level":"Strong","feedback":"f"},
                       {"criterion":"Evidence","level":"Great","feedback":"f"}],"overall":"good","summary":"s"})",
       false,
       {"criterion `Style` is not in the rubric; its criteria are `Thesis`, `Evidence`",
        "criterion `Thesis` is graded twice \u2014 grade each exactly once",
        "level `Great` is not a level of `Evidence`; its levels are `Strong`, `Developing`, `Missing`",
        "criteria missing from the grade: `Evidence`"}},
      {R"({"criteria":[{"criterion":"Thesis","level":"Strong"},{"criterion":"Evidence","level":"Strong","feedback":" "}],
           "overall":"partial","summary":"s"})",
       true,
       {"criterion `Thesis` needs feedback", "criterion `Evidence` needs feedback",
        "the learner answered 'not sure' or left the answer empty, so overall must be `miss`"}},
  };
  for (const auto& c : cases) {
    auto g = open_response::validate_grade(J(c.args), kRubric, c.dont_know);
    // Has to stop the test here, because reading error() from a result that holds a grade is
    // undefined.
    ASSERT_FALSE(g) << c.args;
    EXPECT_EQ(g.error(), c.problems) << c.args;
  }
}

TEST(Grade, OverallIsMadeConsistent) {
  struct Case {
    const char* args;
    bool dont_know;
    const char* overall;
  };
  // Two entries at "Missing" turn "good" into "miss", and one turns it into "partial". Strong with
  // Developing leaves "good" alone, as neither is the lowest level. An empty criteria list is
  // accepted without a missing-criteria problem and leaves the given verdict standing. The last
  // case sends that list as the text "[]" and shows that an unsure learner may be graded "miss".
  const Case cases[] = {
      {R"({"criteria":[{"criterion":"thesis","level":"MISSING","feedback":"f"},{"criterion":"evidence","level":"missing","feedback":"f"}],"overall":"good","summary":" s "})",
       false, "miss"},
      {R"({"criteria":[{"criterion":"Thesis","level":"Strong","feedback":"f"},{"criterion":"Evidence","level":"Missing","feedback":"f"}],"overall":"good","summary":"s"})",
       false, "partial"},
      {R"({"criteria":[{"criterion":"Thesis","level":"Strong","feedback":"f"},{"criterion":"Evidence","level":"Developing","feedback":"f"}],"overall":"good","summary":"s"})",
       false, "good"},
      {R"({"criteria":[],"overall":"partial","summary":"s"})", false, "partial"},
      {R"({"criteria":"[]","overall":"miss","summary":"s"})", true, "miss"},
  };
  for (const auto& c : cases) {
    auto g = open_response::validate_grade(J(c.args), kRubric, c.dont_know);
    ASSERT_TRUE(g) << c.args << ": " << (g ? "" : g.error().front());
    EXPECT_EQ(g->overall, c.overall) << c.args;
  }
  // Grades the first case again to look at the rest of the result: "thesis" and "MISSING" come
  // back in the rubric's spelling, and the summary " s " is trimmed.
  auto g = open_response::validate_grade(J(std::get<0>(std::tuple{cases[0].args})), kRubric, false);
  EXPECT_EQ(g->summary, "s");
  EXPECT_EQ(compact(g->criteria_value()),
            R"([{"criterion":"Thesis","level":"Missing","feedback":"f"},{"criterion":"Evidence","level":"Missing","feedback":"f"}])");
}

// The arguments are pasted in as raw JSON, so the caller passes an object or a quoted JSON text.
// The message id gets a prefix to keep it distinct from the call id, which is what results refer
// to.
std::string open_call(const char* id, const char* args) {
  return std::string(R"({"role":"assistant","id":"a_)") + id + R"(","content":[{"type":"toolCall","id":")" + id +
         R"(","name":"open_response","arguments":)" + args + "}]}";
}
// The result is tied to its call by toolCallId. A null details pointer leaves the key out
// altogether, which is a different input from an empty object.
std::string open_result(const char* id, const char* details, bool error = false) {
  return std::string(R"({"role":"toolResult","id":"r_)") + id + R"(","toolCallId":")" + id +
         R"(","toolName":"open_response","isError":)" + (error ? "true" : "false") +
         (details ? std::string(R"(,"details":)") + details : "") + "}";
}

TEST(AwaitingGrade, Cases) {
  // The padded model answer and the blank node id are there for the checks in the loop, which
  // expect "secret" and no node id.
  const std::string rubric = std::string(R"({"criteria":"x","rubric":[{"criterion":"A","levels":)") + kTwoLevels +
                             R"(}],"modelAnswer":"  secret ","nodeId":"  "})";
  const std::string call = open_call("o1", rubric.c_str());
  struct Case {
    std::string tail;
    bool awaiting;
    bool dont_know;
  };
  // Blank text, the dontKnow flag and absent details still leave a call waiting, but marked as not
  // known. A dismissal or an error result leaves nothing to grade. A grade_response naming o1 in
  // forCallId settles the call, unless that grade is itself an error, in which case o1 is still
  // waiting. The empty tail is a call with no result yet.
  const Case cases[] = {
      {"," + open_result("o1", R"({"text":"my answer"})"), true, false},
      {"," + open_result("o1", R"({"text":"  "})"), true, true},
      {"," + open_result("o1", R"({"text":"my answer","dontKnow":true})"), true, true},
      {"," + open_result("o1", nullptr), true, true},
      {"," + open_result("o1", R"({"dismissed":true,"text":"x"})"), false, false},
      {"," + open_result("o1", R"({"text":"x"})", true), false, false},
      {"," + open_result("o1", R"({"text":"x"})") +
           R"(,{"role":"toolResult","id":"g","toolCallId":"g1","toolName":"grade_response","details":{"forCallId":"o1"}})",
       false, false},
      {"," + open_result("o1", R"({"text":"x"})") +
           R"(,{"role":"toolResult","id":"g","toolCallId":"g1","toolName":"grade_response","isError":true,"details":{"forCallId":"o1"}})",
       true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto rec = record("[" + call + c.tail + "]");
    auto a = open_response::awaiting_grade(rec);
    ASSERT_EQ(a.has_value(), c.awaiting) << c.tail;
    if (!a) continue;
    EXPECT_EQ(a->call_id, "o1");
    EXPECT_EQ(a->dont_know, c.dont_know) << c.tail;
    EXPECT_EQ(a->model_answer, "secret");
    EXPECT_FALSE(a->node_id);
    EXPECT_EQ(a->criteria, (std::vector<Criterion>{{"A", {"Strong", "Missing"}}}));
  }

  // A later unanswered call is passed over; a bad rubric on the deciding call ends the search.
  auto rec = record("[" + call + "," + open_result("o1", R"({"text":"x"})") + "," + open_call("o2", R"({"rubric":[]})") + "]");
  EXPECT_EQ(open_response::awaiting_grade(rec)->call_id, "o1");
  // With o2 answered, its empty rubric fails the check, and the search does not fall back to o1
  // although o1 is still ungraded.
  rec = record("[" + call + "," + open_result("o1", R"({"text":"x"})") + "," + open_call("o2", R"({"rubric":[]})") + "," +
               open_result("o2", R"({"text":"x"})") + "]");
  EXPECT_FALSE(open_response::awaiting_grade(rec));
}

TEST(OpenResponse, WordCountKindAndRedaction) {
  EXPECT_EQ(open_response::word_count(" two\t \n words "), 2u);
  EXPECT_EQ(open_response::word_count(""), 0u);
  // The no-break space U+00A0 and the ideographic space U+3000 separate words too. A test for
  // ASCII white space would count one word here, not three.
  EXPECT_EQ(open_response::word_count("a\u00a0b\u3000c"), 3u);
  EXPECT_EQ(ResponseKind::parse(" essay\n"), ResponseKind{ResponseKind::Essay});
  EXPECT_FALSE(ResponseKind::parse("Short"));

  // The calls cover arguments as a JSON text (c1, c6) and as an object (c2, c5), and a different
  // tool (c3) that must keep its field of the same name. The second message holds an open_response
  // call with nothing to remove, so it must report no change.
  auto rec = record(R"([
    {"role":"assistant","id":"a","content":[
      {"type":"toolCall","id":"c1","name":"open_response","arguments":"{\"prompt\":\"p\",\"modelAnswer\":\"m\"}"},
      {"type":"toolCall","id":"c2","name":"open_response","arguments":{"modelAnswer":"m","kind":"short"}},
      {"type":"toolCall","id":"c3","name":"quiz","arguments":{"modelAnswer":"m"}},
      {"type":"toolCall","id":"c5","name":"open_response","arguments":{"prompt":"p","modelAnswer":"m","kind":"short","nodeId":"n"}},
      {"type":"toolCall","id":"c6","name":"open_response","arguments":"{\"modelAnswer\":\"m\",\"a\":1,\"b\":2}"}]},
    {"role":"assistant","id":"b","content":[{"type":"toolCall","id":"c4","name":"open_response","arguments":{"kind":"essay"}}]}])");
  EXPECT_TRUE(open_response::redact_message(rec.messages[0]));
  EXPECT_FALSE(open_response::redact_message(rec.messages[1]));
  // Compares serialized text, so key order counts. In c5 the keys prompt, modelAnswer, kind,
  // nodeId become prompt, nodeId, kind. In c1 the removed key was last, so nothing moves.
  EXPECT_EQ(compact(rec.messages[0].to_json()["content"]),
            R"([{"type":"toolCall","id":"c1","name":"open_response","arguments":{"prompt":"p"}},)"
            R"({"type":"toolCall","id":"c2","name":"open_response","arguments":{"kind":"short"}},)"
            R"({"type":"toolCall","id":"c3","name":"quiz","arguments":{"modelAnswer":"m"}},)"
            // The last key takes the removed key's place.
            R"({"type":"toolCall","id":"c5","name":"open_response","arguments":{"prompt":"p","nodeId":"n","kind":"short"}},)"
            R"({"type":"toolCall","id":"c6","name":"open_response","arguments":{"b":2,"a":1}}])");
}

}  // namespace
}  // namespace veltrani::store
