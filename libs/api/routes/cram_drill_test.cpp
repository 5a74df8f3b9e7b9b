// The kept cram sheets over HTTP: listing, reading and deleting them, and
// drills whose misses go back on the review ladder once each.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/testing/review_fixture.h"
#include "store/cram/store.h"

namespace veltrani::api::testing {
namespace {

using core::Json;

// Keeps the order of the object. The expected list in the listing test is not alphabetical, so it
// also checks that keys stay in the order they were written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Puts two finished sheets on disk before the server starts, so no model is involved and the ids
// and dates are fixed.
class CramDrillTest : public ReviewFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sheets().save(sheet("cram_old", "2025-03-01T00:00:00.000Z")));
    ASSERT_TRUE(sheets().save(sheet("cram_s1", "2025-03-04T00:00:00.000Z")));
    start_review();
  }
  // Builds a new store over the directory the server uses. It is a second way to the same files,
  // meant for the setup before any request runs.
  store::CramStore sheets() const { return store::CramStore(data.path() / "cram"); }
  static store::CramSheet sheet(std::string id, std::string created_at) {
    store::CramSheet s;
    s.id = std::move(id);
    s.title = "Cram sheet \u2014 Mar 4";
    s.minutes = 5;
    s.created_at = std::move(created_at);
    s.sheet_markdown = "# Cram sheet \u2014 Mar 4\n";
    s.sections = {{"Cells", {"a"}}};
    // Three drill items with different uses: d1 and d2 point at source facts of the sheet, while
    // d3 names the node "gone", which is not among them.
    s.drill = {{"d1", "a", "A?", "a"}, {"d2", "b", "B?", "b"}, {"d3", "gone", "G?", "g"}};
    s.source_node_ids = {"a", "b"};
    return s;
  }
  // Reads the file itself instead of asking the server, so the checks see what was really stored.
  Json sheet_file(std::string_view id) const {
    return core::parse_json(read_file(data.path() / "cram" / (std::string(id) + ".json"))).value();
  }
  Reply drill(std::string_view id, std::string_view body) {
    return send("POST", "/api/review/cram/" + std::string(id) + "/drill", std::string(body));
  }
};

TEST_F(CramDrillTest, SheetsAreListedReadAndDeleted) {
  Json listed = json(send("GET", "/api/review/cram"));
  ASSERT_EQ(listed["sheets"].size(), 2u);
  EXPECT_EQ(listed["sheets"][0]["id"], "cram_s1");
  EXPECT_EQ(listed["sheets"][1]["id"], "cram_old");
  // The summary leaves out the Markdown and the drill items; those come only with the single
  // sheet.
  EXPECT_EQ(keys(listed["sheets"][0]), (std::vector<std::string>{"id", "examId", "title", "minutes", "createdAt",
                                                                  "sections", "usage", "sourceNodeIds"}));
  auto one = send("GET", "/api/review/cram/cram_s1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(compact(json(one)), compact(sheet("cram_s1", "2025-03-04T00:00:00.000Z").to_value()));
  // Empties the recorded events, so that the next take shows only what the deletion announces.
  tap->take(rt);

  const std::string unknown = R"({"error":"unknown cram sheet","code":"not_found"})";
  // An id with a dot or an encoded space gets the same 404 as a well-formed id that is not there,
  // not a different error.
  for (std::string_view path : {"/api/review/cram/cram_nope", "/api/review/cram/a.b", "/api/review/cram/a%20b"}) {
    SCOPED_TRACE(path);
    auto reply = send("GET", std::string(path));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, unknown);
  }
  EXPECT_EQ(send("DELETE", "/api/review/cram/cram_s1").status, 204);
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});
  auto again = send("DELETE", "/api/review/cram/cram_s1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, unknown);
  EXPECT_EQ(send("GET", "/api/review/cram/cram_s1").status, 404);
  // Neither the second deletion nor the failed read changed anything, so no event may follow the
  // first one.
  EXPECT_TRUE(tap->take(rt).empty());
  EXPECT_EQ(json(send("GET", "/api/review/cram"))["sheets"].size(), 1u);
}

TEST_F(CramDrillTest, TheBodyIsCheckedBeforeTheSheet) {
  const std::string refused = R"({"error":"results must be a list of {drillId: string, gotIt: boolean}"})";
  // One bad entry refuses the whole list, as in the last body, where a valid d1 is followed by a
  // 7. A drillId of only spaces counts as missing.
  for (std::string_view body : {R"({})", R"({"results":{}})", R"({"results":[{"drillId":"d1"}]})",
                                R"({"results":[{"drillId":"d1","gotIt":"yes"}]})",
                                R"({"results":[{"drillId":"  ","gotIt":true}]})",
                                R"({"results":[{"drillId":1,"gotIt":true}]})",
                                R"({"results":[{"drillId":"d1","gotIt":true},7]})"}) {
    SCOPED_TRACE(body);
    // The unknown sheet must give the same 400, which shows that the body is judged before the
    // sheet is loaded.
    for (std::string_view id : {"cram_s1", "cram_nope"}) {
      auto reply = drill(id, body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, refused);
    }
  }
  EXPECT_EQ(drill("cram_nope", R"({"results":[]})").status, 404);
  const std::string before = read_file(data.path() / "cram" / "cram_s1.json");
  // An empty list is valid, but it must leave the sheet file untouched, create no review document
  // and announce nothing.
  EXPECT_EQ(drill("cram_s1", R"({"results":[]})").body, R"({"demoted":0})");
  EXPECT_EQ(read_file(data.path() / "cram" / "cram_s1.json"), before);
  EXPECT_FALSE(std::filesystem::exists(review_path()));
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(CramDrillTest, AMissComesDueAgainOnce) {
  // Moves the clock one hour on, so that the due date below can only come from the time of the
  // drill and not from the start time.
  clock->set(kNoon + 3'600'000);
  // The first result of d1 counts, d9 is no item of the sheet.
  auto first = drill("cram_s1", R"({"results":[{"drillId":" d1 ","gotIt":false},{"drillId":"d1","gotIt":true},)"
                                R"({"drillId":"d9","gotIt":false},{"drillId":"d2","gotIt":true}]})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"demoted":1})");
  // For d1 the miss came first and wins over the later "got it". The unknown d9 is skipped without
  // an error and is not stored.
  EXPECT_EQ(compact(sheet_file("cram_s1")["drillResults"]), R"({"d1":false,"d2":true})");
  Json doc = review_json();
  ASSERT_TRUE(doc["nodes"].contains("a"));
  EXPECT_FALSE(doc["nodes"].contains("b"));  // got it: the ladder is not touched
  const Json& a = doc["nodes"]["a"];
  EXPECT_EQ(a["strength"], 1);
  // A first miss puts the fact at strength 1, due one day after the drill: noon plus one hour plus
  // one day.
  EXPECT_EQ(a["nextDue"], store::review::iso(kNoon + 3'600'000 + kDay));
  EXPECT_EQ(a["seeded"], "new");
  ASSERT_EQ(a["history"].size(), 1u);
  // The key combines the sheet and the drill item, so a later answer to the same item can be
  // recognised.
  EXPECT_EQ(a["history"][0]["key"], "cram:cram_s1:d1");
  EXPECT_EQ(a["history"][0]["grade"], "miss");
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});

  // The same answer again: nothing new, nothing written or announced.
  const std::string sheet_before = read_file(data.path() / "cram" / "cram_s1.json");
  const std::string review_before = review_text();
  EXPECT_EQ(drill("cram_s1", R"({"results":[{"drillId":"d1","gotIt":false}]})").body, R"({"demoted":0})");
  EXPECT_EQ(read_file(data.path() / "cram" / "cram_s1.json"), sheet_before);
  EXPECT_EQ(review_text(), review_before);
  EXPECT_TRUE(tap->take(rt).empty());

  // A fact no longer in the map still gets its entry.
  EXPECT_EQ(drill("cram_s1", R"({"results":[{"drillId":"d3","gotIt":false}]})").body, R"({"demoted":1})");
  EXPECT_EQ(review_json()["nodes"]["gone"]["strength"], 1);
  EXPECT_EQ(review_json()["nodes"]["a"]["history"].size(), 1u);
}

TEST_F(CramDrillTest, GotItNeverTouchesTheReviewDocument) {
  // The fact already has strength 3, so both a promotion and a demotion would show up in the text
  // of the document.
  put_doc({{"a", entry(3, kNoon + 5 * kDay)}});
  const std::string before = review_text();
  auto reply = drill("cram_s1", R"({"results":[{"drillId":"d1","gotIt":true},{"drillId":"d2","gotIt":true}]})");
  EXPECT_EQ(reply.body, R"({"demoted":0})");
  EXPECT_EQ(review_text(), before);
  EXPECT_EQ(compact(sheet_file("cram_s1")["drillResults"]), R"({"d1":true,"d2":true})");
  // The answers are stored on the sheet, which is a change worth announcing even though no fact
  // was demoted.
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});
}

}  // namespace
}  // namespace veltrani::api::testing
