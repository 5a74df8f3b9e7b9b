#include "api/routes/notebook.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/testing/chats_fixture.h"
#include "core/timefmt.h"
#include "store/graph/store.h"

namespace veltrani::api {
namespace {

class NotebookRoutes : public testing::ChatsFixture {
 protected:
  void write_map() {
    store::GraphStore graph{core::DataDir(data.path())};
    store::NodeLine node;
    node.id = "n1";
    node.name = "Osmosis";
    node.statement = "Water moves.";
    ASSERT_TRUE(graph.append_node_lines(std::vector{node}));
  }
  static std::string today() { return core::timefmt::now_iso().substr(0, 10); }
};

TEST_F(NotebookRoutes, MarkdownIsADownload) {
  write_map();
  start();
  auto r = send("GET", "/api/notebook/markdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"notebook.md\"");
  EXPECT_EQ(r.body, "# Notebook\n\n*Exported " + today() +
                        ".*\n\n## Unsorted\n\n### Other\n\n- **Osmosis** \u2014 Water moves.\n");
}

TEST_F(NotebookRoutes, DocumentIsCompactJson) {
  write_map();
  start();
  auto r = send("GET", "/api/notebook/document");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"exportedAt":")" + today() +
                        R"(","disciplines":[{"label":"Unsorted","clusters":[{"label":"Other","nodes":[)"
                        R"({"name":"Osmosis","statement":"Water moves.","chains":[],"sources":[]}]}]}],)"
                        R"("passages":[],"passagesOmitted":0,"sessions":[],"notes":[]})");
}

TEST_F(NotebookRoutes, UnreadableMapAnswersTheStoreError) {
  write_map();
  testing::write_file(data.path() / "graph" / "sources.json", "{");
  start();
  for (const char* path : {"/api/notebook/markdown", "/api/notebook/document"}) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
    auto body = json(r);
    ASSERT_TRUE(body.is_object()) << path;
    EXPECT_EQ(body.size(), 1u) << path;
    const std::string error = body.value("error", "");
    EXPECT_TRUE(error.starts_with("your input could not be saved: corrupt store file ")) << error;
    EXPECT_NE(error.find("sources.json"), std::string::npos) << error;
  }
}

TEST_F(NotebookRoutes, BehindAuthentication) {
  start();
  for (const char* path : {"/api/notebook/markdown", "/api/notebook/document"}) {
    EXPECT_EQ(testing::get(served->port(), path).status, 401) << path;
  }
}

}  // namespace
}  // namespace veltrani::api
