/*
 * Checks the glob matcher, the map source over the graph store, and the two listing tools that
 * turn the source's rows into text for the model. Most tests read one fixture map from the test
 * data directory, with chat titles supplied by a fake. The BrokenMap tests instead write store
 * files into a temporary directory, so they can go from an empty map to unreadable ones. The
 * expected texts are compared word for word, so a change of wording in a tool has to be made here
 * too.
 */
#include "agents/tools/graphmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "agents/tools/testing/test_support.h"
#include "store/graph/store.h"

namespace veltrani::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Covers three title outcomes: a real title (chat_a), an empty one (chat_b) and none for other
// ids. In the listing below, the empty title stays an empty name, while chat_c, which has no
// title, is shown by its id.
class FakeTitles final : public ChatTitles {
 public:
  std::optional<std::string> title(std::string_view chat_id) const override {
    // The transparent comparator std::less<> lets find take the string_view directly, without
    // building a std::string for the lookup.
    static const std::map<std::string, std::string, std::less<>> kTitles = {{"chat_a", "Biology one"}, {"chat_b", ""}};
    auto it = kTitles.find(chat_id);
    if (it == kTitles.end()) return std::nullopt;
    return it->second;
  }
};

std::shared_ptr<StoreMapSource> fixture_map() {
  auto store = std::make_shared<store::GraphStore>(store::GraphStore::at(fs::path(VELTRANI_TESTDATA_DIR) / "map"));
  return StoreMapSource::create(std::move(store), std::make_shared<FakeTitles>());
}

TEST(GlobMatcher, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"cell", "Cells are the unit of life.", true},
      {"  CELL ", "the cell wall", true},
      {"cell", "Cel", false},
      {"c?ll", "a CALL to arms", true},
      {"c?ll", "cll", false},
      {"cell*", "Cells are", true},
      {"cell*", "The cell", false},
      {"*cell", "The cell", true},
      {"*", "", true},
      {"", "", true},
      {"", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*b", "abab", true},
      {"συνθεση", "ΣΥΝΘΕΣΗ", true},
      {"STRASSE", "straße", false},  // full lower-casing keeps ß; only the pattern's letters fold
      {"é", "CAFÉ", true},
      {"??", "日本", true},
      {"???", "日本", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphmap::GlobMatcher(c.pattern).matches(c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST(StoreMapSource, SessionsNewestFirst) {
  auto sessions = fixture_map()->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.id);
  // Order follows last activity, not creation: chat_a has the earliest known creation time but
  // comes first because it was active on 5 January. chat_c and src_gone share the same times and
  // stand in id order, as do chat_b and chat_z, which have no times and come last.
  EXPECT_EQ(ids, (std::vector<std::string>{"chat_a", "chat_c", "src_gone", "src_notes", "folder_src", "chat_b",
                                           "chat_z"}));
  EXPECT_EQ((*sessions)[0], (SessionSummary{"chat_a", "Biology one", "2025-01-01T09:00:00.000Z",
                                            "2025-01-05T09:00:00.000Z", "chat", 3}));
  EXPECT_EQ((*sessions)[3].name, "Cell biology.md");
  EXPECT_EQ((*sessions)[4].name, "notes");
}

TEST(ListTools, Outputs) {
  auto source = fixture_map();
  ListSessionsTool sessions(source);
  // Pins the edge cases of a line: "1 proposition" in the singular, "unknown" for a missing time,
  // and a leading space where chat_b's empty name would stand.
  EXPECT_EQ(text_of(sessions.run(json("{}"))),
            "Biology one — chat, 3 propositions, created 2025-01-01T09:00:00.000Z, last active 2025-01-05T09:00:00.000Z "
            "(id: chat_a)\n"
            "chat_c — chat, 1 proposition, created 2025-01-04T09:00:00.000Z, last active 2025-01-04T09:00:00.000Z (id: "
            "chat_c)\n"
            "src_gone — file, 1 proposition, created 2025-01-04T09:00:00.000Z, last active 2025-01-04T09:00:00.000Z "
            "(id: src_gone)\n"
            "Cell biology.md — file, 1 proposition, created 2025-01-03T09:00:00.000Z, last active "
            "2025-01-03T09:00:00.000Z (id: src_notes)\n"
            "notes — file, 1 proposition, created 2025-01-02T10:00:00.000Z, last active 2025-01-02T10:00:00.000Z (id: "
            "folder_src)\n"
            " — chat, 1 proposition, created unknown, last active unknown (id: chat_b)\n"
            "chat_z — chat, 1 proposition, created unknown, last active unknown (id: chat_z)");

  ListPropositionsTool propositions(source);
  // The session id is trimmed but compared with case, so " chat_a " works and "CHAT_A" does not. A
  // number or a missing key reads as an empty id. An unknown session is an ordinary text result
  // rather than an error, which the loop checks for each row.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"session":" chat_a "})", "- Cell\n- Osmosis\n- Diffusion"},
      {R"({"session":"src_notes"})", "- Mitosis"},
      {R"({"session":"CHAT_A"})",
       "No session `CHAT_A` is known to the map — call list_sessions for the current list of ids."},
      {R"({"session":3})", "No session `` is known to the map — call list_sessions for the current list of ids."},
      {"{}", "No session `` is known to the map — call list_sessions for the current list of ids."},
  };
  for (const auto& [args, want] : cases) {
    auto out = propositions.run(json(args));
    EXPECT_FALSE(out.is_error) << args;
    EXPECT_EQ(text_of(out), want) << args;
    EXPECT_TRUE(out.details.is_null());
  }
}

TEST(StoreMapSource, Find) {
  auto source = fixture_map();
  // "MEMBRANE" finds p2 but "*membrane" finds nothing, since the star requires a text that ends in
  // the word. A blank pattern returns the whole map, with p10 after p9, so the rows are not sorted
  // by id as text.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"cell", {"p1"}},
      {"MEMBRANE", {"p2"}},
      {"*concentration.", {"p2"}},
      {"*membrane", {}},
      {"zellteilung", {"p3"}},
      {"συνθεση", {"p8"}},
      {"   ", {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}},
  };
  for (const auto& [pattern, want] : cases) {
    auto rows = source->find(pattern);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, want) << pattern;
  }
  // Neither the name "Cell" nor the statement contains "cell theory", so this match can only come
  // from the row's list of further names.
  auto p1 = source->find("cell theory");
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->size(), 1u);
  EXPECT_EQ((*p1)[0], (PropositionRow{"p1", "Cell", "Cells are the unit of life.", {"cell theory"}, "chat_a", "biology"}));
}

class BrokenMap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs at the same time from sharing, and deleting, one another's
    // directory.
    dir = fs::temp_directory_path() / ("veltrani-graphmap-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next read. Writing the same name again replaces the earlier content.
  void write(const char* name, std::string_view bytes) { std::ofstream(dir / name) << bytes; }
  // Builds a new store on each call, so a file written between two calls is not hidden by anything
  // an earlier store object holds.
  std::shared_ptr<StoreMapSource> source() {
    return StoreMapSource::create(std::make_shared<store::GraphStore>(store::GraphStore::at(dir)),
                                  std::make_shared<FakeTitles>());
  }
  fs::path dir;
};

TEST_F(BrokenMap, EmptyAndUnreadableMaps) {
  EXPECT_EQ(text_of(ListSessionsTool(source()).run(json("{}"))),
            "The knowledge graph is empty — no sessions have contributed propositions yet.");
  // A proposition with an empty provenance belongs to no session, so the listing reads the same as
  // for an empty map.
  write("nodes.jsonl", R"({"id":"p1","name":"n","statement":"s","provenance":[]})" "\n");
  EXPECT_EQ(text_of(ListSessionsTool(source()).run(json("{}"))),
            "The knowledge graph is empty — no sessions have contributed propositions yet.");

  // Well-formed JSON of the wrong shape, an array here, counts as corrupt and must surface as a
  // tool error, not as an empty list.
  write("sources.json", "[1, 2]");
  auto out = ListSessionsTool(source()).run(json("{}"));
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(text_of(out).starts_with("Could not read the knowledge graph: corrupt store file ")) << text_of(out);

  // The files from the earlier steps remain, so only the common start of the message is checked.
  // Both tools and a direct find have to report failure.
  write("format.json", R"({"version": 99})");
  for (auto result : {ListSessionsTool(source()).run(json("{}")),
                      ListPropositionsTool(source()).run(json(R"({"session":"x"})"))}) {
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(text_of(result).starts_with("Could not read the knowledge graph: ")) << text_of(result);
  }
  EXPECT_FALSE(source()->find("x"));
}

TEST(ListTools, Slots) {
  auto source = fixture_map();
  ListSessionsTool sessions(source);
  ListPropositionsTool propositions(source);
  EXPECT_EQ(sessions.name(), "list_sessions");
  EXPECT_EQ(propositions.name(), "list_propositions");
  EXPECT_TRUE(sessions.description().starts_with(
      "List every session (chat or imported notes file) that ever contributed a proposition to the learner's knowledge "
      "map, most recent first."));
  EXPECT_EQ(propositions.description(),
            "List the NAMES of the propositions born in one session of the learner's knowledge map. `session` is an id "
            "from list_sessions.");
  // The schemas are compared as text, so member order counts too: "type", "properties", "required"
  // is not alphabetical and must be kept.
  EXPECT_EQ(compact(sessions.input_schema()), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(compact(propositions.input_schema()),
            R"({"type":"object","properties":{"session":{"type":"string","description":"A session id from )"
            R"(list_sessions."}},"required":["session"]})");
}

}  // namespace
}  // namespace veltrani::agents
