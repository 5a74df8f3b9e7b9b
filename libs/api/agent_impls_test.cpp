/*
 * Runs the store-backed lookups against real files in a temporary data folder. Each test writes
 * session, graph or settings files, then asks through the same interface the agents use. Broken
 * and absent files are covered beside good ones, since both must give an empty answer or the
 * defaults instead of an error.
 */
#include "api/agent_impls.h"

#include <gtest/gtest.h>

#include "api/testing/test_support.h"

namespace veltrani::api {
namespace {

using testing::TempDir;
using testing::write_file;

class AgentImplsTest : public ::testing::Test {
 protected:
  // `extra` is spliced in before "createdAt", so it must be empty or end with a comma; otherwise
  // the file is not valid JSON.
  void session(std::string_view id, std::string_view extra) {
    write_file(data.path() / "chats" / (std::string(id) + ".json"),
               R"({"id":")" + std::string(id) + R"(",)" + std::string(extra) +
                   R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","messages":[]})");
  }

  // Declaration order matters: `dir` is built from the path of `data`, and both stores from `dir`.
  TempDir data;
  core::DataDir dir{data.path()};
  std::shared_ptr<store::ChatStore> chats = std::make_shared<store::ChatStore>(dir);
  std::shared_ptr<store::GraphStore> graph = std::make_shared<store::GraphStore>(dir);
};

TEST_F(AgentImplsTest, TitlesAndDisciplinesComeFromTheSessionRecord) {
  session("chat_a", R"("title":"",)");
  session("chat_b", R"("title":"Cells","subject":{"discipline":"biology","book":null,"level":null,"kind":"course","source":"user"},)");
  write_file(data.path() / "chats" / "chat_bad.json", "{");
  ChatStoreTitles titles(chats);
  ChatStoreDisciplines disciplines(chats);
  // An empty title is still a value, distinct from the nullopt of a session that does not load.
  EXPECT_EQ(titles.title("chat_a"), "");
  EXPECT_EQ(titles.title("chat_b"), "Cells");
  EXPECT_EQ(titles.title("chat_none"), std::nullopt);
  EXPECT_EQ(titles.title("chat_bad"), std::nullopt);
  EXPECT_EQ(titles.title("../x"), std::nullopt);
  EXPECT_EQ(disciplines.discipline("chat_a"), std::nullopt);
  EXPECT_EQ(disciplines.discipline("chat_b"), "biology");
  EXPECT_EQ(disciplines.discipline("chat_none"), std::nullopt);
}

TEST_F(AgentImplsTest, AnIdWinsOverANameAndTheEarlierNameOverTheLater) {
  // The second node's name equals the third's id, and the first and fourth names differ only in
  // case, so each precedence rule has a pair to decide.
  write_file(data.path() / "graph" / "nodes.jsonl",
             R"({"id":"n1","name":"Photosynthesis","statement":"a","provenance":[]})" "\n"
             R"({"id":"n2","name":"n3","statement":"b","provenance":[]})" "\n"
             R"({"id":"n3","name":"Respiration","statement":"c","provenance":[]})" "\n"
             R"({"id":"n4","name":"photosynthesis","statement":"d","provenance":[]})" "\n");
  GraphTargetResolver resolver(graph);
  struct Case {
    std::string target;
    std::optional<std::string> id;
  };
  // "n3" must pass over n2, which bears that name and comes earlier, and the empty target must
  // match no node.
  const std::vector<Case> cases = {
      {"  n1 \n", "n1"},
      {"PHOTOSYNTHESIS", "n1"},
      {"n3", "n3"},
      {"respiration", "n3"},
      {"Glycolysis", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.resolve(c.target), c.id) << c.target;

  // A directory in the file's place makes the read itself fail, so even "n1", found a moment ago,
  // resolves to nothing.
  std::filesystem::remove(data.path() / "graph" / "nodes.jsonl");
  std::filesystem::create_directories(data.path() / "graph" / "nodes.jsonl");
  EXPECT_EQ(resolver.resolve("n1"), std::nullopt);
}

TEST_F(AgentImplsTest, SettingsAreReadAfreshAndMalformedOnesAreTheDefaults) {
  const auto file = data.path() / "settings.json";
  // Made before the file exists and kept throughout, so the later answers can only come from
  // reading again.
  SettingsReader reader(file);
  EXPECT_EQ(reader.resolved(), store::ResolvedSettings{});
  write_file(file, R"({"agent":{"citationStyle":"mla"}})");
  EXPECT_EQ(reader.resolved().citation_style, "mla");
  write_file(file, "{ not json");
  EXPECT_EQ(reader.resolved(), store::ResolvedSettings{});
}

}  // namespace
}  // namespace veltrani::api
