/*
 * Checks how review text becomes a ReviewDoc and how that document is written out again. Most
 * reading tests are tables: each row's fragment is spliced into a larger document, read with
 * from_value, written with to_value and compared with the wanted value, where an empty wanted text
 * means the fragment must vanish. The remaining tests look at typed fields, scope matching and
 * order on writing. Two of them tie paired routes together: ReviewDoc::parse must agree with
 * from_value, and write_json must produce the text of to_value.
 */
#include "store/review/doc.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_writer.h"

namespace veltrani::store {
namespace {

using core::Json;

// A text that is not JSON records a failure without stopping the test and yields a default Json,
// so the comparison that follows still runs.
Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The document read from `text`, as it would be written back.
Json reread(std::string_view text) { return ReviewDoc::from_value(parse(text)).to_value(); }

// The written form of a document with nothing in it. All five members are present even then, so a
// dropped value shows up as null or an empty container, not as a missing key.
constexpr std::string_view kEmpty =
    R"({"version":1,"initializedAt":null,"nodes":{},"exams":[],"openSession":null})";

// Values at the top level, where a bad member falls back alone and a root that is not an object
// reads as if nothing were stored.
TEST(ReviewDocReading, WholeDocument) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The two timestamps follow different rules. An initializedAt of "2025-03-01" has no time of day
  // and falls back to null, while a startedAt of "whenever" is kept because any string will do
  // there. A numeric startedAt or a missing chatId drops the whole session, not just that member.
  const Case cases[] = {
      {"[]", kEmpty},
      {R"("review")", kEmpty},
      {"null", kEmpty},
      {"{}", kEmpty},
      {R"({"version":2,"future":{"a":1},"initializedAt":"2025-03-01T08:00:00Z"})",
       R"({"version":1,"initializedAt":"2025-03-01T08:00:00Z","nodes":{},"exams":[],"openSession":null})"},
      {R"({"initializedAt":"2025-03-01"})", kEmpty},
      {R"({"initializedAt":17})", kEmpty},
      {R"({"nodes":[],"exams":{}})", kEmpty},
      {R"({"openSession":{"chatId":"chat_1","startedAt":"whenever","x":1}})",
       R"({"version":1,"initializedAt":null,"nodes":{},"exams":[],)"
       R"("openSession":{"chatId":"chat_1","startedAt":"whenever"}})"},
      {R"({"openSession":{"chatId":"chat_1","startedAt":1741161600000}})", kEmpty},
      {R"({"openSession":{"startedAt":"2025-03-05T09:00:00.000Z"}})", kEmpty},
      {R"({"openSession":"chat_1"})", kEmpty},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), parse(c.want)) << c.in;
}

// One member of "nodes" under the id "n", as read and written back: the
// members `want` lists must match; "" for a member that is dropped.
TEST(ReviewDocReading, NodeMembers) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A node stands or falls with strength and nextDue: if either is missing or bad, the whole node
  // goes. The other members only revert to null, "new" or an empty history. A strength of 2.0 is
  // refused although it is whole, because it is written as a float, and "Shaky" is no seeded word
  // because case counts.
  const Case cases[] = {
      {R"({"strength":2,"nextDue":"2025-03-05T00:00:00.000Z"})",
       R"({"strength":2,"lastReviewed":null,"nextDue":"2025-03-05T00:00:00.000Z","seeded":"new",)"
       R"("seededAt":null,"history":[]})"},
      // Strength: a non-negative integer below 256, 6 and above read as 5.
      {R"({"strength":0,"nextDue":"2025-03-05T00:00:00.000Z"})", R"({"strength":0})"},
      {R"({"strength":7,"nextDue":"2025-03-05T00:00:00.000Z"})", R"({"strength":5})"},
      {R"({"strength":255,"nextDue":"2025-03-05T00:00:00.000Z"})", R"({"strength":5})"},
      {R"({"strength":256,"nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      {R"({"strength":-1,"nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      {R"({"strength":2.5,"nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      {R"({"strength":2.0,"nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      {R"({"strength":"3","nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      {R"({"nextDue":"2025-03-05T00:00:00.000Z"})", ""},
      // nextDue: a readable timestamp, kept as written.
      {R"({"strength":1,"nextDue":"2025-03-05T00:00:00Z"})", R"({"nextDue":"2025-03-05T00:00:00Z"})"},
      {R"({"strength":1,"nextDue":"2025-03-05"})", ""},
      {R"({"strength":1,"nextDue":null})", ""},
      {R"({"strength":1})", ""},
      {R"("node")", ""},
      // The optional members fall back one by one.
      {R"({"strength":1,"nextDue":"2025-03-05T00:00:00.000Z","lastReviewed":"2025-03-04T00:00:00.5Z",)"
       R"("seededAt":"2025-03-01T00:00:00.000Z","seeded":"shaky"})",
       R"({"strength":1,"lastReviewed":"2025-03-04T00:00:00.5Z","nextDue":"2025-03-05T00:00:00.000Z",)"
       R"("seeded":"shaky","seededAt":"2025-03-01T00:00:00.000Z","history":[]})"},
      {R"({"strength":1,"nextDue":"2025-03-05T00:00:00.000Z","lastReviewed":"March","seededAt":5,)"
       R"("seeded":"Shaky","history":{}})",
       R"({"strength":1,"lastReviewed":null,"nextDue":"2025-03-05T00:00:00.000Z","seeded":"new",)"
       R"("seededAt":null,"history":[]})"},
      {R"({"strength":1,"nextDue":"2025-03-05T00:00:00.000Z","seeded":3})", R"({"seeded":"new"})"},
  };
  for (const auto& c : cases) {
    // The row's text becomes the value of "n", and the two closing braces end "nodes" and the
    // root. A row may therefore be any JSON value, such as the bare string "node".
    const Json doc = reread(std::string(R"({"nodes":{"n":)") + std::string(c.in) + "}}");
    const Json& nodes = doc["nodes"];
    // "nodes" is written even when no node survives, so a dropped node is seen as an empty object.
    // The loop moves on here because there is no "n" to look up.
    if (c.want.empty()) {
      EXPECT_TRUE(nodes.empty()) << c.in;
      continue;
    }
    // Fatal on purpose: the lookup of "n" below needs the node to exist.
    ASSERT_EQ(nodes.size(), 1u) << c.in;
    const Json& got = nodes["n"];
    const Json want = parse(c.want);
    // Walks the wanted keys, not the ones received. A row can thus name one member, as
    // {"strength":5} does for an input of 7, but a surplus member in the result would go
    // unnoticed.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key << " of " << c.in;
  }
}

// One element of a node's "history", as read and written back; "" for a row
// that is dropped.
TEST(ReviewDocReading, HistoryRows) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A row needs a readable "at" and an exact grade word. A bad attempt is mostly repaired: 0, -2,
  // 2.0 and "2" all become 1. The exception is an integer too large for 32 bits: 4294967295 is
  // kept, while 4294967296 drops the row instead of wrapping or falling back.
  const Case cases[] = {
      {R"({"at":"2025-03-04T10:00:00.000Z","grade":"good","attempt":2,"key":"chat_1:c1"})",
       R"({"at":"2025-03-04T10:00:00.000Z","grade":"good","attempt":2,"key":"chat_1:c1"})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"miss"})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"miss","attempt":1,"key":""})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"Good","attempt":1})", ""},
      {R"({"at":"2025-03-04T10:00:00Z","grade":null})", ""},
      {R"({"at":"2025-03-04","grade":"good"})", ""},
      {R"({"grade":"good"})", ""},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":0})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":1,"key":""})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":4294967295})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":4294967295,"key":""})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":4294967296})", ""},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":-2,"key":7})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":1,"key":""})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":2.0})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":1,"key":""})"},
      {R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":"2"})",
       R"({"at":"2025-03-04T10:00:00Z","grade":"partial","attempt":1,"key":""})"},
      {R"(["2025-03-04T10:00:00Z","good"])", ""},
  };
  for (const auto& c : cases) {
    // A valid row is placed ahead of the tested one, so a dropped row leaves a history of one.
    // That also shows that a bad row takes neither its neighbour nor the node with it.
    const Json doc = reread(std::string(R"({"nodes":{"n":{"strength":1,"nextDue":"2025-03-05T00:00:00Z",)") +
                            R"("history":[{"at":"2025-03-01T00:00:00Z","grade":"good"},)" + std::string(c.in) +
                            "]}}}");
    const Json& history = doc["nodes"]["n"]["history"];
    ASSERT_EQ(history.size(), c.want.empty() ? 1u : 2u) << c.in;  // the row before always stays
    if (!c.want.empty()) {
      EXPECT_EQ(history[1], parse(c.want)) << c.in;
    }
  }
}

// One element of "exams", as read and written back; "" for an exam that is
// dropped.
TEST(ReviewDocReading, Exams) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // An exam needs an id that is not blank, a date and a scope with at least one usable entry. The
  // date must be a real day in exact form: "2025-02-30" does not exist, "2025-6-02" lacks a zero,
  // and a trailing space is refused although ids are trimmed. The day before 1970 is refused too.
  // A scope member that is not a list counts as empty, so " biology " is lost while the chat ids
  // still keep the exam.
  const Case cases[] = {
      {R"({"id":"exam_1","name":"Finals","date":"2025-06-02","scope":{"disciplines":["biology"],)"
       R"("chatIds":["chat_1"]},"createdAt":"2025-03-01T00:00:00.000Z"})",
       R"({"id":"exam_1","name":"Finals","date":"2025-06-02","scope":{"disciplines":["biology"],)"
       R"("chatIds":["chat_1"]},"createdAt":"2025-03-01T00:00:00.000Z"})"},
      // Id trimmed, name kept as is, missing name and bad createdAt defaulted.
      {R"({"id":"  exam_1 ","date":"2025-06-02","scope":{"disciplines":["biology"]},"createdAt":"March"})",
       R"({"id":"exam_1","name":"Exam","date":"2025-06-02","scope":{"disciplines":["biology"]},)"
       R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
      {R"({"id":"exam_1","name":"  Finals ","date":"2025-06-02","scope":{"chatIds":["chat_1"]}})",
       R"({"id":"exam_1","name":"  Finals ","date":"2025-06-02","scope":{"chatIds":["chat_1"]},)"
       R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
      {R"({"id":"exam_1","name":7,"date":"2025-06-02","scope":{"chatIds":["chat_1"]}})",
       R"({"id":"exam_1","name":"Exam","date":"2025-06-02","scope":{"chatIds":["chat_1"]},)"
       R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
      // Scope lists: texts only, trimmed, blanks skipped, order and repeats kept.
      {R"({"id":"exam_1","date":"2025-06-02","scope":{"disciplines":" biology ",)"
       R"("chatIds":[" chat_2","",3,"chat_1","chat_2 ",null]}})",
       R"({"id":"exam_1","name":"Exam","date":"2025-06-02","scope":{"chatIds":["chat_2","chat_1","chat_2"]},)"
       R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
      {R"({"id":"   ","date":"2025-06-02","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":7,"date":"2025-06-02","scope":{"disciplines":["biology"]}})", ""},
      {R"({"date":"2025-06-02","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":"exam_1","date":"2025-06-02","scope":{"disciplines":[" ",5]}})", ""},
      {R"({"id":"exam_1","date":"2025-06-02","scope":{}})", ""},
      {R"({"id":"exam_1","date":"2025-06-02","scope":["biology"]})", ""},
      {R"({"id":"exam_1","date":"2025-06-02"})", ""},
      {R"({"id":"exam_1","date":"2025-02-30","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":"exam_1","date":"2025-6-02","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":"exam_1","date":"2025-06-02 ","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":"exam_1","date":"1969-12-31","scope":{"disciplines":["biology"]}})", ""},
      {R"({"id":"exam_1","date":20250602,"scope":{"disciplines":["biology"]}})", ""},
      {R"("exam_1")", ""},
  };
  for (const auto& c : cases) {
    const Json doc = reread(std::string(R"({"exams":[)") + std::string(c.in) + "]}");
    const Json& exams = doc["exams"];
    // Stops the test on a wrong count, since the comparison below indexes the first exam.
    ASSERT_EQ(exams.size(), c.want.empty() ? 0u : 1u) << c.in;
    if (!c.want.empty()) {
      EXPECT_EQ(exams[0], parse(c.want)) << c.in;
    }
  }
}

// Looks at the fields themselves, because a round trip through text could hide a mistake that
// reading and writing make in opposite directions.
TEST(ReviewDocReading, TypedValues) {
  const ReviewDoc doc = ReviewDoc::from_value(parse(R"({
    "initializedAt": "2025-03-01T08:00:00.000Z",
    "nodes": {"n": {"strength": 4, "nextDue": "2025-03-05T00:00:00.000Z", "seeded": "confusing",
                    "history": [{"at": "2025-03-04T10:00:00.000Z", "grade": "partial", "attempt": 2, "key": "k"}]}},
    "exams": [{"id": "e", "date": "2025-06-02", "scope": {"disciplines": ["biology"], "chatIds": ["c"]}}],
    "openSession": {"chatId": "c", "startedAt": "s"}})"));
  ASSERT_EQ(doc.nodes.size(), 1u);
  const NodeReview& n = doc.nodes.at("n");
  EXPECT_EQ(n.strength, 4);
  EXPECT_EQ(n.seeded, Seeded::Confusing);
  // Midnight UTC on 2025-03-05 is 20152 days after 1970-01-01, and 20152 times 86,400,000 ms gives
  // this number.
  EXPECT_EQ(n.next_due_ms(), 1'741'132'800'000);
  ASSERT_EQ(n.history.size(), 1u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(n.history[0], (HistoryRow{"2025-03-04T10:00:00.000Z", ReviewGrade::Partial, 2, "k"}));
  ASSERT_EQ(doc.exams.size(), 1u);
  EXPECT_EQ(doc.exams[0].scope, (ExamScope{{"biology"}, {"c"}}));
  EXPECT_EQ(doc.open_session, (OpenSession{"c", "s"}));
}

// Either side of the scope is enough for a match, so "physics" passes through its chat id. Case
// and spaces count: entries are trimmed when a document is read, but contains does not trim what
// it is asked about.
TEST(ExamScopeTest, ContainsByDisciplineOrSession) {
  const ExamScope scope{{"biology"}, {"chat_1", "chat_2"}};
  EXPECT_TRUE(scope.contains("biology", {}));
  EXPECT_TRUE(scope.contains(std::nullopt, {"chat_9", "chat_2"}));
  EXPECT_TRUE(scope.contains("physics", {"chat_1"}));
  EXPECT_FALSE(scope.contains("Biology", {"chat_3"}));
  EXPECT_FALSE(scope.contains(std::nullopt, {}));
  EXPECT_FALSE(scope.contains(" biology", {"chat_1 "}));
  // An empty discipline list matches nothing, not even an empty discipline, and "chat" is merely a
  // prefix of "chat_1".
  EXPECT_FALSE((ExamScope{{}, {"chat_1"}}.contains("", {"chat"})));
}

TEST(ReviewDocWriting, NodesInByteOrderAndScopesWithoutEmptyLists) {
  ReviewDoc doc;
  // Inserted out of order on purpose. By bytes, capitals (0x41, 0x42) come before "_" (0x5F), then
  // the small letters (0x61, 0x62). The two-byte id starts with 0xC3 and comes last only if bytes
  // compare as unsigned.
  for (const char* id : {"b", "\xc3\xa9", "a", "_", "B", "A"}) {
    doc.nodes[id] = NodeReview{.strength = 1, .next_due = "2025-03-05T00:00:00.000Z"};
  }
  // The first exam has both the greater id and the later date, so sorting by either would swap the
  // two. Each leaves a different scope list empty, to show that its key is left out.
  doc.exams.push_back(Exam{"e2", "Second", "2025-06-02", ExamScope{{}, {"chat_1"}}, "2025-03-01T00:00:00.000Z"});
  doc.exams.push_back(Exam{"e1", "First", "2025-05-02", ExamScope{{"biology"}, {}}, "2025-03-02T00:00:00.000Z"});
  const Json v = doc.to_value();
  std::string order;
  for (const auto& [id, n] : v["nodes"].items()) order += id + " ";
  EXPECT_EQ(order, "A B _ a b \xc3\xa9 ");
  EXPECT_EQ(v["exams"][0]["scope"], parse(R"({"chatIds":["chat_1"]})"));
  EXPECT_EQ(v["exams"][1]["scope"], parse(R"({"disciplines":["biology"]})"));
  EXPECT_EQ(v["exams"][0]["id"], "e2") << "exams stay in list order";
  EXPECT_EQ(doc.exams[1].to_value(),
            parse(R"({"id":"e1","name":"First","date":"2025-05-02","scope":{"disciplines":["biology"]},)"
                  R"("createdAt":"2025-03-02T00:00:00.000Z"})"));
  // Holds because each value here already meets the reading rules, and a scope list left out on
  // writing reads back as empty.
  EXPECT_EQ(ReviewDoc::from_value(v), doc);
}

// The file's reader takes records straight from the parse; it must agree
// with the document reader on every text, errors included.
TEST(ReviewDocReading, ParseAgreesWithTheDocumentReader) {
  // Puts 130 nested arrays under a key the document ignores. The direct reader must still accept
  // or reject that depth exactly as core::parse_json does, and on success still pick up the member
  // that follows.
  std::string deep = R"({"future":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += R"(,"initializedAt":"2025-03-01T08:00:00Z"})";
  // No results are listed, because the document reader is the reference. The texts aim at places
  // where two readers could part: integer limits, -0 and 1e0, a node id or an exam's "id" given
  // twice, a root that is not an object, cut-off and empty input, and a byte that is not UTF-8.
  const std::string texts[] = {
      R"({"nodes":{"n":{"strength":2,"nextDue":"2025-03-05T00:00:00Z","history":[{"at":"2025-03-04T10:00:00Z",)"
      R"("grade":"miss","attempt":4294967296},{"at":"2025-03-04T10:00:00Z","grade":"good","attempt":0}]}}})",
      // Beyond 64 bits: a float to both readers, so the node is dropped.
      R"({"nodes":{"n":{"strength":18446744073709551616,"nextDue":"2025-03-05T00:00:00Z"},)"
      R"("m":{"strength":18446744073709551615,"nextDue":"2025-03-05T00:00:00Z"}}})",
      R"({"nodes":{"n":{"strength":-0,"nextDue":"2025-03-05T00:00:00Z"},)"
      R"("m":{"strength":1e0,"nextDue":"2025-03-05T00:00:00Z"}}})",
      R"({"nodes":{"n":{"strength":1,"nextDue":"2025-03-05T00:00:00Z"},"n":{"strength":2,"nextDue":"y"}}})",
      R"({"exams":[{"id":" e ","date":"2024-02-29","scope":{"chatIds":["a",1,""]},"id":"f"}],"openSession":{}})",
      deep,
      R"([1, 2])",
      R"({"nodes": {)",
      "",
      "\xff",
  };
  for (const auto& text : texts) {
    const auto direct = ReviewDoc::parse(text);
    const auto document = core::parse_json(text);
    // Success has to match before either result is opened: the branches below read a value or an
    // error from both sides, and only one of the two exists.
    ASSERT_EQ(direct.has_value(), document.has_value()) << text;
    if (direct) {
      EXPECT_EQ(*direct, ReviewDoc::from_value(*document)) << text;
    } else {
      EXPECT_EQ(direct.error().message(), document.error().message()) << text;
    }
  }
}

// Both routes to text must agree byte for byte, so a change to the members or their order in one
// has to be made in the other.
TEST(ReviewDocWriting, TheWriterWritesTheValueText) {
  ReviewDoc doc;
  doc.initialized_at = "2025-03-01T08:00:00.000Z";
  // Between them, the two nodes show last_reviewed and seeded_at both set and unset, and history
  // both filled and empty. The quote and newline in the key force escaping.
  doc.nodes["b"] = NodeReview{.strength = 3,
                              .last_reviewed = "2025-03-04T10:00:00.000Z",
                              .next_due = "2025-03-05T00:00:00.000Z",
                              .seeded = Seeded::Shaky,
                              .history = {{"2025-03-04T10:00:00.000Z", ReviewGrade::Miss, 2, "k\"\n"}}};
  doc.nodes["a"] = NodeReview{.next_due = "2025-03-05T00:00:00.000Z", .seeded_at = "2025-03-01T08:00:00.000Z"};
  // A creation time of "x" would not survive reading, which does not matter here: nothing is read
  // back, the two outputs are only compared.
  doc.exams.push_back(Exam{"e1", "Finals \u00e9", "2025-05-02", ExamScope{{"biology"}, {"c1", "c2"}}, "x"});
  doc.exams.push_back(Exam{"e2", "", "2025-05-03", ExamScope{{}, {"c1"}}, "y"});
  // The first pass writes a null session and the second a filled one, each into a fresh string.
  for (const bool open : {false, true}) {
    if (open) doc.open_session = OpenSession{"chat_r", "2025-03-05T09:00:00.000Z"};
    std::string text;
    core::JsonWriter w(text, core::JsonWriter::Layout::Pretty);
    write_json(w, doc);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(text, core::dump_pretty(doc.to_value()).value());
  }
}

}  // namespace
}  // namespace veltrani::store
