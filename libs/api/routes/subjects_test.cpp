// The subject routes over a served core and the loopback textbook hosts:
// the choices with and without the textbook service, and the order in
// which a subject's refusals are checked.
#include "api/routes/subjects.h"

#include <gtest/gtest.h>

#include "api/subject_registry.h"
#include "api/testing/subjects_fixture.h"

namespace veltrani::api {
namespace {

constexpr std::string_view kIds =
    "biology, microbiology, chemistry, physics, mathematics, computer-science, engineering, history, literature, "
    "philosophy, languages-linguistics, arts-music, psychology, sociology, economics, political-science, "
    "anthropology, business, law, other";

class SubjectRoutesTest : public testing::SubjectsFixture {
 protected:
  void stored(std::string_view id, std::string_view extra = "") {
    std::string text = R"({"id":")" + std::string(id) +
                       R"(","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)";
    if (!extra.empty()) text += std::string(extra) + ",";
    put_session(id, text + R"("messages":[]})");
  }
  std::string bytes(std::string_view id) { return testing::read_file(data.path() / "chats" / (std::string(id) + ".json")); }

  struct Refused {
    std::string name;
    std::string id;
    std::string body;
    int status;
    std::string answer;  // the whole JSON body
  };
  void expect_refusals(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = bytes("s1");
      events->take(rt);
      auto reply = send("PUT", "/api/chats/" + c.id + "/subject", c.body);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.answer);
      EXPECT_EQ(bytes("s1"), before);
      EXPECT_TRUE(events->take(rt).empty());
    }
  }
};

TEST_F(SubjectRoutesTest, ListsTheDisciplinesAndTheBooks) {
  start_subjects();
  auto reply = send("GET", "/api/subjects");
  ASSERT_EQ(reply.status, 200);
  core::Json answer = json(reply);
  ASSERT_EQ(answer["disciplines"].size(), 20u);
  EXPECT_EQ(compact(answer["disciplines"][0]), R"({"id":"biology","label":"Biology","family":"stem"})");
  EXPECT_EQ(compact(answer["disciplines"][11]), R"({"id":"arts-music","label":"Arts & music","family":"humanities"})");
  EXPECT_EQ(compact(answer["disciplines"][18]), R"({"id":"law","label":"Law","family":"social"})");
  EXPECT_EQ(compact(answer["disciplines"][19]), R"({"id":"other","label":"Other","family":"other"})");
  EXPECT_EQ(compact(answer["books"]),
            R"([{"id":"osbooks-biology","title":"Biology"},{"id":"osbooks-college-physics","title":"College Physics"}])");
  EXPECT_FALSE(answer.contains("booksError"));
}

TEST_F(SubjectRoutesTest, WithTheTextbookServiceDown) {
  books_down();
  start_subjects();
  auto listed = send("GET", "/api/subjects");
  ASSERT_EQ(listed.status, 200);
  core::Json answer = json(listed);
  EXPECT_EQ(answer["disciplines"].size(), 20u);
  EXPECT_EQ(compact(answer["books"]), "[]");
  EXPECT_EQ(answer["booksError"], kBooksUnavailable);

  stored("s1");
  expect_refusals({{"a book needs the list", "s1", R"({"discipline":"physics","book":"osbooks-biology"})", 503,
                    R"({"error":"The book list couldn't be fetched just now — try again in a minute.","code":"books_unavailable"})"}});
  const auto asked = hosts.requests().size();
  auto put = send("PUT", "/api/chats/s1/subject", R"({"discipline":"physics","book":null})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(hosts.requests().size(), asked) << "no book, no list";
}

TEST_F(SubjectRoutesTest, ARestartedCoreServesTheSavedListWhileTheServiceIsDown) {
  start_subjects();
  const std::string books = compact(json(send("GET", "/api/subjects"))["books"]);
  ASSERT_NE(books, "[]");
  events.reset();
  served.reset();

  books_down();
  start_subjects();
  auto listed = json(send("GET", "/api/subjects"));
  EXPECT_EQ(compact(listed["books"]), books);
  EXPECT_FALSE(listed.contains("booksError"));
  stored("s1");
  auto put = send("PUT", "/api/chats/s1/subject", R"({"discipline":"biology","book":"osbooks-biology"})");
  EXPECT_EQ(put.status, 200) << put.body;
}

TEST_F(SubjectRoutesTest, RefusalsInTheirCheckOrder) {
  start_subjects();
  stored("s1");
  put_session("broken", "{not json");
  const std::string discipline = "unknown discipline \\\"astrology\\\"; supported: " + std::string(kIds);
  expect_refusals({
      {"unknown session", "nope", R"({"discipline":"astrology"})", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"unsafe id", "s1.json", R"({"discipline":"physics"})", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"unknown discipline before kind", "s1", R"({"discipline":" astrology ","kind":"hobby"})", 400,
       R"({"error":")" + discipline + R"(","code":"unknown_discipline"})"},
      {"missing discipline", "s1", R"({"kind":"course"})", 400,
       R"({"error":"unknown discipline \"\"; supported: )" + std::string(kIds) + R"(","code":"unknown_discipline"})"},
      {"numeric discipline", "s1", R"({"discipline":7})", 400,
       R"({"error":"unknown discipline \"\"; supported: )" + std::string(kIds) + R"(","code":"unknown_discipline"})"},
      {"kind's letter case counts", "s1", R"({"discipline":"physics","kind":" Course"})", 400,
       R"({"error":"unknown kind \" Course\"; supported: course, general","code":"unknown_kind"})"},
      {"numeric kind", "s1", R"({"discipline":"physics","kind":3})", 400,
       R"({"error":"unknown kind 3; supported: course, general","code":"unknown_kind"})"},
      {"unknown book", "s1", R"({"discipline":"physics","book":" osbooks-chemistry "})", 400,
       R"({"error":"unknown OpenStax book \"osbooks-chemistry\" — pick one from the list","code":"unknown_book"})"},
      {"numeric book", "s1", R"({"discipline":"physics","book":5})", 400,
       R"({"error":"unknown OpenStax book \"\" — pick one from the list","code":"unknown_book"})"},
  });
  auto broken = send("PUT", "/api/chats/broken/subject", R"({"discipline":"physics"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(json(broken)["error"].get<std::string>().starts_with("your input could not be saved: ")) << broken.body;
}

TEST_F(SubjectRoutesTest, TheLearnersSubjectReplacesAnyEarlierOne) {
  struct Case {
    std::string name;
    std::string earlier;  // the record's subject member, or ""
    std::string body;
    std::string stored;
  };
  const std::string inferred =
      R"("subject":{"discipline":"biology","book":"osbooks-biology","level":null,"kind":"general","source":"inferred"})";
  const std::vector<Case> cases = {
      {"trimmed, course by default", "", R"({"discipline":"  physics \n"})",
       R"({"discipline":"physics","book":null,"level":null,"kind":"course","source":"user"})"},
      {"earlier kind kept, book cleared", inferred, R"({"discipline":"history","kind":null})",
       R"({"discipline":"history","book":null,"level":null,"kind":"general","source":"user"})"},
      {"kind and book given", inferred, R"({"discipline":"physics","kind":" course ","book":" osbooks-college-physics"})",
       R"({"discipline":"physics","book":"osbooks-college-physics","level":null,"kind":"course","source":"user"})"},
  };
  start_subjects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(&c - cases.data());
    stored(id, c.earlier);
    events->take(rt);
    auto reply = send("PUT", "/api/chats/" + id + "/subject", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"subject":)" + c.stored + "}");
    EXPECT_EQ(compact(file(id)["subject"]), c.stored);
    std::vector<std::string> announced = {"chats-changed", "record-changed"};
    EXPECT_EQ(events->take(rt), announced);
  }
}

}  // namespace
}  // namespace veltrani::api
