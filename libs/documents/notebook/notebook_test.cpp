/*
 * Checks the notebook text from stored data down to its single helpers. The document tests fill a
 * MapFixture, mostly through write_map, run build on it and compare with golden files or exact
 * text. The others hand hand-made nodes, chains and sources straight to render, chain_line, label,
 * cluster_label and date_of, so they need no data folder.
 */
#include "documents/notebook/notebook.h"

#include <gtest/gtest.h>

#include "documents/notebook/testing/map_fixture.h"

namespace veltrani::documents::notebook {
namespace {

using store::Relation;
using testing::MapFixture;

// Only the first ten bytes, "2024-05-06", reach the document.
constexpr std::string_view kTime = "2024-05-06T07:08:09.010Z";

core::Json session(std::string id, std::string title, std::optional<std::string> created_at) {
  core::Json j = {{"id", id}, {"title", title}, {"messages", core::Json::array()}};
  // Without a time the key is left out altogether rather than set to null.
  if (created_at) j["createdAt"] = *created_at;
  return j;
}

// Two disciplines, a named "Other" discipline, nodes without one or with
// one outside the catalogue, clusters from sessions (one untitled, one
// deleted), from notes and from nothing, and chains of every relation.
void write_map(MapFixture& map) {
  map.session(session("s1", "Cell membranes", "2024-03-05T10:00:00.000Z"));
  map.session(session("s2", "  ", "2024-02-01T00:00:00.000Z"));
  map.session(session("s3", "Zeta session", std::nullopt));
  // Falls on the same day as s1 but later. Since the index cuts times to the date, the two tie and
  // the label decides: "Alpha session" comes before "Cell membranes".
  map.session(session("s4", "Alpha session", "2024-03-05T23:59:59.000Z"));
  map.notes("src_a", "/home/u/notes/week1.md", "2024-01-02T03:04:05.000Z");
  map.notes("src_b", "week0.txt", std::nullopt);
  // No node comes from this source, so it must not appear in the index of imported notes.
  map.notes("src_unused", "unused.md", "2020-01-01T00:00:00.000Z");
  // The line break in the statement exercises the indenting of continuation lines.
  map.node("n1", "Osmosis", "Water moves across a membrane.\nIt follows the gradient.", {{"s1", "m1"}}, "biology");
  map.node("n2", " Diffusion ", "  Particles spread out.  ", {{"s2", "m1"}}, "biology");
  map.node("n4", "Force", "F = ma", {{"s3", "m1"}}, "physics");
  // Shares s1 with n1, so both belong in one cluster although nodes of other sources stand between
  // them.
  map.node("n3", "Active transport", "Needs energy.", {{"s1", "m2"}}, "biology");
  // The discipline id "other" is a real group and must not be confused with "Other", the heading
  // of a cluster without a key.
  map.node("n5", "Virtue", "A trait of character.", {{"s4", "m1"}}, "other");
  map.node("n6", "Orphan", "No source.");
  map.node("n7", "Lost", "From a deleted session.", {{"s_deleted", "m1"}});
  map.node("n8", "Note fact", "From notes.", {{"src_a", ""}});
  map.node("n9", "Undated note", "From older notes.", {{"src_b", ""}});
  map.node("n10", "Star sign", "Not a discipline.", {{"s3", "m2"}}, "astrology");
  // The attribution must not show, because an entails line leaves it out.
  map.chain("c1", {"n1", "n3"}, "n2", Relation::Entails, "Transport", "Smith");
  // The premise is a physics node and the conclusion a biology one, so this chain must vanish from
  // the biology notebook.
  map.chain("c2", {"n4"}, "n1", Relation::Supports, std::nullopt, "  Newton ");
  map.chain("c3", {"n5"}, "n1", Relation::RespondsTo);
  map.chain("c4", {"n2"}, "n1", Relation::Contradicts, "  ");
  map.chain("c5", {"n1"}, "missing", Relation::Supports);  // names no node: not drawn
  map.write();
}

TEST(Notebook, WholeMapDocument) {
  MapFixture map;
  write_map(map);
  auto text = build(map.graph(), map.chats(), std::nullopt, kTime);
  ASSERT_TRUE(text) << text.error().message();
  testing::expect_golden("notebook.md", *text);
}

TEST(Notebook, EmptyMap) {
  // Nothing is written to the folder, so this also checks that a map without any logs reads as
  // empty and not as an error.
  MapFixture map;
  auto text = build(map.graph(), map.chats(), std::nullopt, kTime);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# Notebook\n\n*Exported 2024-05-06.*\n" + std::string(kEmptyMap));
  // size() counts bytes, not characters: the dash in the text takes three bytes in UTF-8.
  EXPECT_EQ(kEmptyMap.size(), 110u);
  // A time text of 10 bytes or fewer is written whole.
  EXPECT_EQ(render({}, {}, "2024"), "# Notebook\n\n*Exported 2024.*\n" + std::string(kEmptyMap));
}

TEST(Notebook, DisciplineFilter) {
  MapFixture map;
  write_map(map);
  auto unsorted = build(map.graph(), map.chats(), "unsorted", kTime);
  ASSERT_TRUE(unsorted);
  testing::expect_golden("notebook-unsorted.md", *unsorted);
  auto biology = build(map.graph(), map.chats(), "biology", kTime);
  ASSERT_TRUE(biology);
  testing::expect_golden("notebook-biology.md", *biology);
  // An id outside the catalogue reads as no discipline at all.
  auto astrology = build(map.graph(), map.chats(), "astrology", kTime);
  ASSERT_TRUE(astrology);
  // A filter that matches no node still succeeds and gives the text of an empty map.
  EXPECT_TRUE(astrology->ends_with(kEmptyMap));
}

TEST(Notebook, CorruptSourcesFileIsTheError) {
  MapFixture map;
  write_map(map);
  // The temporary stream closes at the end of this statement, so the broken content is on disk
  // before build reads it.
  std::ofstream(map.root() / "graph" / "sources.json", std::ios::trunc) << "{not json";
  auto text = build(map.graph(), map.chats(), std::nullopt, kTime);
  ASSERT_FALSE(text);
  // The message has to name the file that could not be read.
  EXPECT_NE(text.error().message().find("sources.json"), std::string::npos) << text.error().message();
}

TEST(ChainLine, Sentences) {
  std::vector<store::MergedNode> nodes(3);
  nodes[0].id = "p";
  nodes[0].name = "P";
  nodes[1].id = "q";
  nodes[1].name = " Q ";
  nodes[2].id = "c";
  nodes[2].name = "C";
  // Holds views into nodes, so the vector must not change from here on.
  const NameLookup names(nodes);
  auto chain = [](std::vector<std::string> premises, std::string conclusion, Relation r,
                  std::optional<std::string> attribution = std::nullopt) {
    store::MergedChain c;
    c.premises = std::move(premises);
    c.conclusion = std::move(conclusion);
    c.relation = r;
    c.attribution = std::move(attribution);
    return c;
  };
  // The cases cover a dropped attribution, a trimmed one and a blank one, spaces kept inside a
  // name, and the unknown id "gone" shown as itself.
  const std::pair<store::MergedChain, std::string> cases[] = {
      {chain({"p", "q"}, "c", Relation::Entails, "Smith"), "P +  Q  \u2192 C"},
      {chain({"p"}, "c", Relation::Supports, " Smith, 2020 "), "P supports C (Smith, 2020)"},
      {chain({"p"}, "c", Relation::Supports, " \t "), "P supports C"},
      {chain({"p"}, "c", Relation::Contradicts), "P contradicts C"},
      {chain({"p", "gone"}, "c", Relation::RespondsTo), "P + gone responds to C"},
  };
  for (const auto& [c, line] : cases) EXPECT_EQ(chain_line(c, names), line);
}

TEST(Notebook, BlankTopicHasNoItalicPrefix) {
  std::vector<store::MergedNode> nodes(2);
  nodes[0].id = "a";
  nodes[0].name = "A";
  nodes[1].id = "b";
  nodes[1].name = "B";
  std::vector<store::MergedChain> chains(2);
  chains[0].premises = {"a"};
  chains[0].conclusion = "b";
  chains[0].topic = " \n ";
  chains[1].premises = {"a"};
  chains[1].conclusion = "b";
  chains[1].topic = " Why ";
  chains[1].relation = Relation::Supports;
  auto text = render(store::derive::snapshot(nodes, chains), {}, kTime);
  // The first chain keeps the default relation and is expected as an arrow. The empty statement
  // leaves just a space after the dash, and since no node has a birth_chat, no index follows the
  // last chain.
  EXPECT_TRUE(text.ends_with("- **B** \u2014 \n  - A \u2192 B\n  - *Why:* A supports B\n")) << text;
}

TEST(ClusterSource, Labels) {
  using S = ClusterSource;
  // Covers the path forms: trailing "/" and "/." are skipped to reach "b", while "a/..", "/" and
  // "" have no usable component and give back the whole path.
  const std::pair<S, std::string> cases[] = {
      {S{S::Notes{"/a/b/notes.md", {}}}, "notes.md"},
      {S{S::Notes{"notes.md", {}}}, "notes.md"},
      {S{S::Notes{"a/b/", {}}}, "b"},
      {S{S::Notes{"a/b/.", {}}}, "b"},
      {S{S::Notes{"a/..", {}}}, "a/.."},
      {S{S::Notes{"/", {}}}, "/"},
      {S{S::Notes{"", {}}}, ""},
      {S{S::Session{"  Title ", {}}}, "  Title "},
      {S{S::Session{" \n", {}}}, "Untitled session"},
      {S{S::Session{"", {}}}, "Untitled session"},
  };
  for (const auto& [source, label] : cases) EXPECT_EQ(source.label(), label);
  SourceMap map;
  map.emplace("k", S{S::Session{"T", {}}});
  EXPECT_EQ(cluster_label(std::nullopt, map), "Other");
  EXPECT_EQ(cluster_label("k", map), "T");
  EXPECT_EQ(cluster_label("x", map), "Removed session");
}

TEST(DateOf, FirstTenBytesOnACharacterBoundary) {
  EXPECT_EQ(date_of("2024-05-06T07:08:09.010Z"), "2024-05-06");
  EXPECT_EQ(date_of("2024-05-06"), "2024-05-06");
  EXPECT_EQ(date_of("2024"), "2024");
  // The text before "é" is 9 bytes, so its two bytes are at positions 9 and 10. A cut at 10 would
  // split the character, and the whole text is returned.
  EXPECT_EQ(date_of("2024-05-0\xc3\xa9xyz"), "2024-05-0\xc3\xa9xyz");  // byte 10 inside "é"
  EXPECT_EQ(date_of(""), "");
}

}  // namespace
}  // namespace veltrani::documents::notebook
