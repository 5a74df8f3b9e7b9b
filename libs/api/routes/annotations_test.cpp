// Highlights and bookmarks over a served core: every refusal of a create,
// an edit and a removal leaves the session file as it was and announces
// nothing; lengths count characters, not bytes; bookmarks list newest
// first across sessions.
#include "api/routes/annotations.h"

#include <gtest/gtest.h>

#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

// n copies of a two-byte character.
std::string chars(std::size_t n) {
  std::string out;
  // In UTF-8 each copy adds two bytes, so chars(4000) is 8000 bytes long and a limit counted in
  // bytes would refuse it.
  for (std::size_t i = 0; i < n; ++i) out += "é";
  return out;
}

// The two messages cover both content forms, a plain string and a list of parts. Tests anchor to
// m1 or m2 and use m9 as an id that does not exist.
constexpr std::string_view kMessages =
    R"([{"role":"user","id":"m1","content":"what is torque?"},
        {"role":"assistant","id":"m2","content":[{"type":"text","text":"Torque is a turning force."}]}])";

// Writes session files directly, sends requests to the served core, then compares the answer, the
// file on disk and the announced events.
class AnnotationsTest : public testing::ChatsFixture {
 protected:
  // Pastes its arguments into the JSON unescaped, so a title must not need escaping and
  // annotations must be the text of a complete JSON array.
  void stored(std::string_view id, std::string_view title = "t", std::string_view annotations = "[]") {
    put_session(id, R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
                        R"(","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)" +
                        R"("messages":)" + std::string(kMessages) + R"(,"annotations":)" + std::string(annotations) +
                        "}");
  }
  // Returns the raw file, so a comparison also notices a rewrite that changes formatting but not
  // content.
  std::string bytes(std::string_view id) { return testing::read_file(data.path() / "chats" / (std::string(id) + ".json")); }
  core::Json file(std::string_view id) { return core::parse_json(bytes(id)).value(); }

  struct Refused {
    std::string name;
    std::string body;
    int status;
    std::string code;  // "" when the answer has none
    std::string message;
  };
  // Each refusal answers its code and message and changes nothing.
  void expect_refusals(std::string method, std::string target, const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so a case is compared with the state just before it and not with
      // the start of the test.
      const std::string before = bytes("s1");
      // Discards events left over from setup or earlier requests; the check at the end of the loop
      // then sees this request's events alone.
      events->take(rt);
      auto reply = send(method, target, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      core::Json answer = json(reply);
      EXPECT_EQ(answer.value("error", ""), c.message);
      // The default makes an answer without a code compare equal to the empty string in the table.
      EXPECT_EQ(answer.value("code", ""), c.code);
      EXPECT_EQ(bytes("s1"), before);
      EXPECT_TRUE(events->take(rt).empty());
    }
  }
  // Posts to s1, so a test must store that session first. A wrong status is recorded but does not
  // stop the test.
  core::Json create(std::string_view body) {
    auto reply = send("POST", "/api/chats/s1/annotations", std::string(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json(reply);
  }
};

TEST_F(AnnotationsTest, CreateRefusals) {
  start();
  stored("s1");
  // Ends with a comma so that the anchor can follow directly.
  const std::string hl = R"("kind":"highlight","color":"key",)";
  // Left open on purpose: a case either closes it with "}}" or first adds members, as in
  // ,"start":3}}, where the first brace ends the anchor and the second the body.
  const std::string anchor = R"("anchor":{"messageId":"m2","quote":"turning")";
  // The cases follow the order in which a create checks its body, and each is valid up to the
  // member it tests; an earlier mistake would answer with a different code.
  expect_refusals("POST", "/api/chats/s1/annotations", {
      {"not an object", R"(["highlight"])", 400, "bad_kind", R"(kind must be "highlight" or "bookmark")"},
      {"unknown kind", R"({"kind":"note"})", 400, "bad_kind", R"(kind must be "highlight" or "bookmark")"},
      {"bookmark with a colour", R"({"kind":"bookmark","color":"key",)" + anchor + "}}", 400, "bad_color",
       "a bookmark has no color (send null)"},
      {"colour outside the list", R"({"kind":"highlight","color":"red",)" + anchor + "}}", 400, "bad_color",
       "a highlight's color must be one of: key, exam, confusing"},
      {"highlight without colour", R"({"kind":"highlight",)" + anchor + "}}", 400, "bad_color",
       "a highlight's color must be one of: key, exam, confusing"},
      {"anchor not an object", "{" + hl + R"("anchor":"m2"})", 400, "bad_anchor", "anchor must be an object"},
      {"unknown message", "{" + hl + R"("anchor":{"messageId":"m9","quote":"x"}})", 400, "unknown_message",
       "anchor.messageId does not name a message in this session"},
      {"blank message id", "{" + hl + R"("anchor":{"messageId":"  ","quote":"x"}})", 400, "unknown_message",
       "anchor.messageId does not name a message in this session"},
      {"numeric message id", "{" + hl + R"("anchor":{"messageId":2,"quote":"x"}})", 400, "unknown_message",
       "anchor.messageId does not name a message in this session"},
      {"quote of 4001 characters", "{" + hl + R"("anchor":{"messageId":"m2","quote":")" + chars(4001) + R"("}})", 400,
       "too_long", "anchor.quote is longer than 4000 characters"},
      {"numeric prefix", "{" + hl + anchor + R"(,"prefix":5}})", 400, "bad_anchor", "anchor.prefix must be a string"},
      {"negative start", "{" + hl + anchor + R"(,"start":-1,"end":4}})", 400, "bad_anchor",
       "anchor.start must be a non-negative integer"},
      {"fractional end", "{" + hl + anchor + R"(,"start":1,"end":4.5}})", 400, "bad_anchor",
       "anchor.end must be a non-negative integer"},
      {"start as text", "{" + hl + anchor + R"(,"start":"3","end":4}})", 400, "bad_anchor",
       "anchor.start must be a non-negative integer"},
      {"start without end", "{" + hl + anchor + R"(,"start":3}})", 400, "bad_anchor",
       "anchor.start must not exceed anchor.end"},
      {"highlight with empty quote", "{" + hl + R"("anchor":{"messageId":"m2"}})", 400, "bad_anchor",
       "a highlight needs a non-empty anchor.quote"},
      {"numeric note", "{" + hl + anchor + R"(},"note":5})", 400, "bad_field", "note must be a string or null"},
      {"label of 501 characters", "{" + hl + anchor + R"(},"label":")" + chars(501) + R"("})", 400, "too_long",
       "label is longer than 500 characters"},
  });
  // This body lacks an anchor and would be refused for a known session, so the 404 also shows that
  // the session is looked up first.
  auto unknown = send("POST", "/api/chats/nope/annotations", R"({"kind":"bookmark"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown session","code":"not_found"})");
}

TEST_F(AnnotationsTest, CreatedAnnotationsAsStored) {
  start();
  stored("s1");
  // Drops any events from the setup so that the check after the create counts just the one it
  // caused.
  events->take(rt);
  // Sends the least a bookmark needs, with a padded message id, to show the trimming and the
  // defaults for the remaining anchor members.
  core::Json bookmark = create(R"({"kind":"bookmark","color":null,"anchor":{"messageId":" m1 "}})");
  EXPECT_TRUE(bookmark.value("id", "").starts_with("ann_"));
  EXPECT_EQ(compact(bookmark["anchor"]), R"({"messageId":"m1","quote":"","prefix":"","suffix":"","start":0,"end":0})");
  // Collects the keys in iteration order, so the test pins the order of the members as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : bookmark.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "color", "anchor", "note", "label", "createdAt"}));
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});

  // Anchor texts are stored as sent (4,000 two-byte characters fit); notes
  // and labels are trimmed of Unicode white space before they are counted.
  const std::string quote = " " + chars(3998) + " ";
  // The quote is 1 + 3998 + 1 = 4000 characters, exactly the limit with its outer spaces counted.
  // The note arrives as 503 characters and fits because two spaces and a no-break space are
  // trimmed, leaving 500. The label holds an ideographic space and a plain one, so it trims to
  // nothing and becomes null.
  core::Json highlight = create(R"({"kind":"highlight","color":"exam","anchor":{"messageId":"m2","quote":")" + quote +
                                R"(","start":2,"end":9},"note":"  )" + chars(500) + R"(\u00a0","label":"\u3000 "})");
  EXPECT_EQ(highlight["color"], "exam");
  EXPECT_EQ(highlight["anchor"]["quote"], quote);
  EXPECT_EQ(highlight["note"], chars(500));
  EXPECT_TRUE(highlight["label"].is_null());
  // Unlike a blank label, a blank quote is kept and satisfies the rule that a highlight needs one.
  core::Json blanks = create(R"({"kind":"highlight","color":"key","anchor":{"messageId":"m2","quote":"   "}})");
  EXPECT_EQ(blanks["anchor"]["quote"], "   ");

  // Reads the file again to show that the replies match what was stored and that new annotations
  // are appended in order.
  core::Json saved = file("s1")["annotations"];
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], bookmark);
  EXPECT_EQ(saved[1], highlight);
}

TEST_F(AnnotationsTest, EditsAndRemovals) {
  start();
  stored("s1");
  core::Json highlight =
      create(R"({"kind":"highlight","color":"key","anchor":{"messageId":"m2","quote":"turning"},"note":"first"})");
  core::Json bookmark = create(R"({"kind":"bookmark","anchor":{"messageId":"m1"},"label":"start"})");
  // The ids are minted by the core, so the targets are built from the create replies.
  const std::string hl = "/api/chats/s1/annotations/" + highlight.value("id", "");
  const std::string bm = "/api/chats/s1/annotations/" + bookmark.value("id", "");

  expect_refusals("PATCH", "/api/chats/s1/annotations/ann_nope", {{"unknown annotation", "{}", 404, "not_found", "unknown annotation"}});
  // The last case pairs an acceptable note with a label that is too long; the unchanged file shows
  // that the note was not applied by itself.
  expect_refusals("PATCH", hl, {
      {"body not an object", "[1]", 400, "bad_field", "the body must be an object"},
      {"highlight colour null", R"({"color":null})", 400, "bad_color", "a highlight's color must be one of: key, exam, confusing"},
      {"long label after a good note", R"({"note":"changed","label":")" + chars(600) + R"("})", 400, "too_long",
       "label is longer than 500 characters"},
  });
  expect_refusals("PATCH", bm, {{"bookmark colour", R"({"color":"exam"})", 400, "bad_color", "a bookmark has no color"}});

  // Fields are compared as compact JSON text, so null and a quoted string stay distinct: "null" is
  // a cleared field, "\"first\"" a note.
  struct Edit {
    std::string name;
    std::string target;
    std::string body;
    std::string note, label, color;  // JSON of the fields after the edit
  };
  // The edits run in sequence on the same two annotations, so each expectation builds on the rows
  // before it. The first row still expects the note "first", which holds because the refused edits
  // above left it alone.
  const std::vector<Edit> edits = {
      {"empty body changes nothing", hl, "{}", R"("first")", "null", R"("key")"},
      {"bookmark colour null changes nothing", bm, R"({"color":null})", "null", R"("start")", "null"},
      {"note trimmed, colour changed", hl, R"({"note":"  second ","color":"confusing"})", R"("second")", "null", R"("confusing")"},
      {"null and blank clear", bm, R"({"note":null,"label":"  "})", "null", "null", "null"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    events->take(rt);
    auto reply = send("PATCH", e.target, e.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    core::Json changed = json(reply);
    EXPECT_EQ(compact(changed["note"]), e.note);
    EXPECT_EQ(compact(changed["label"]), e.label);
    EXPECT_EQ(compact(changed["color"]), e.color);
    // One event is expected for each accepted edit, even for the empty body that alters no field.
    EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});
  }

  expect_refusals("DELETE", "/api/chats/s1/annotations/ann_nope", {{"unknown annotation", "", 404, "not_found", "unknown annotation"}});
  events->take(rt);
  auto removed = send("DELETE", hl);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});
  // The size is asserted first because the next line indexes the array. What remains must be the
  // bookmark, not the highlight that was removed.
  ASSERT_EQ(file("s1")["annotations"].size(), 1u);
  EXPECT_EQ(file("s1")["annotations"][0]["id"], bookmark["id"]);
}

TEST_F(AnnotationsTest, BookmarksListNewestFirstAcrossSessions) {
  // Writes the members in the order the core writes them, because the last check compares a listed
  // annotation with this text exactly.
  auto mark = [](std::string id, std::string kind, std::string created) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","color":)" + (kind == "highlight" ? R"("key")" : "null") +
           R"(,"anchor":{"messageId":"m1","quote":"q","prefix":"","suffix":"","start":0,"end":0},"note":null,"label":null,"createdAt":")" +
           created + R"("})";
  };
  start();
  // The highlight carries the latest time of all, so it would head the list if the kind were not
  // filtered. The newer bookmark ann_c is stored last, so file order can't pass for sorted order.
  stored("s1", "One", "[" + mark("ann_a", "bookmark", "2024-05-01T10:00:00.000Z") + "," +
                         mark("ann_h", "highlight", "2024-09-01T10:00:00.000Z") + "," +
                         mark("ann_c", "bookmark", "2024-05-02T10:00:00.000Z") + "]");
  // Both share their time with ann_a in s1, which forces the tie-breaks: s2 sorts before s1, and
  // within s2 ann_d before ann_b.
  stored("s2", "Two", "[" + mark("ann_b", "bookmark", "2024-05-01T10:00:00.000Z") + "," +
                         mark("ann_d", "bookmark", "2024-05-01T10:00:00.000Z") + "]");
  // Not valid JSON, so this session can't load; the request must still answer 200 with the
  // bookmarks of the other two.
  put_session("s3", "{damaged");
  auto reply = send("GET", "/api/bookmarks");
  ASSERT_EQ(reply.status, 200);
  core::Json listed = json(reply)["bookmarks"];
  std::vector<std::string> order;
  for (const auto& b : listed) order.push_back(b.value("chatId", "") + "/" + b["annotation"].value("id", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"s1/ann_c", "s2/ann_d", "s2/ann_b", "s1/ann_a"}));
  // Stops the test on an empty list, since the order check above does not and the next line reads
  // the first element.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(compact(listed[0]), R"({"chatId":"s1","chatTitle":"One","annotation":)" +
                                    mark("ann_c", "bookmark", "2024-05-02T10:00:00.000Z") + "}");
}

}  // namespace
}  // namespace veltrani::api
