/*
 * Checks the knowledge source end to end: each test fills a scratch data folder, calls the source
 * and compares what comes back, often as exact JSON. Valid data goes in through the same store
 * objects the source reads from, while damaged or misplaced files are written as raw bytes. Since
 * the source keeps nothing between calls, a test can change a file and call again to see the
 * effect. A fixed clock and a fixed time zone keep the results the same on any day and machine.
 */
#include "api/kb_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/data_dir.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::api::kb_source {
namespace {

// Midnight UTC: 1,717,200,000 seconds are exactly 19,875 days after the start of 1970.
constexpr std::int64_t kNow = 1'717'200'000'000;  // 2024-06-01

// A scratch data folder written through the stores' own writers, and the
// source over it.
class KbSourceTest : public ::testing::Test {
 protected:
  // Two random numbers in the folder name keep runs that share a temp directory apart. The source
  // gets the same store objects that the helpers below write through.
  KbSourceTest() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("veltrani-kb-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    core::DataDir dir(root_);
    graph_ = std::make_shared<store::GraphStore>(dir);
    chats_ = std::make_shared<store::ChatStore>(dir);
    review_ = std::make_shared<store::ReviewStore>(dir.review_file(), std::make_shared<store::testing::FixedZone>(0));
    source_ = std::make_shared<StoreKnowledge>(graph_, chats_, review_, clock_);
  }
  ~KbSourceTest() override {
    // With an error code, a failed clean-up is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The ASSERT macros need a void function and return only from this helper, so after a failed
  // save the failure is recorded but the calling test goes on.
  void save_session(std::string_view json) {
    auto doc = core::parse_json(json);
    ASSERT_TRUE(doc) << json;
    auto record = store::SessionRecord::from_json(std::move(*doc));
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(chats_->save(*record));
  }
  // Bypasses the stores, so the content can be broken JSON or sit where a folder is expected.
  // Earlier content is replaced.
  void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Each provenance pair is a session or notes id and a message id, with "" for no message. The
  // statement is built from `line.name` because `name` has already been moved from.
  void node(std::string id, std::string name, std::vector<std::pair<std::string, std::string>> provenance,
            std::vector<std::string> aliases = {}, std::optional<std::string> discipline = std::nullopt) {
    store::NodeLine line;
    line.id = std::move(id);
    line.name = std::move(name);
    line.statement = line.name + " is a fact.";
    line.aliases = std::move(aliases);
    line.discipline = std::move(discipline);
    for (auto& [chat, message] : provenance) line.provenance.push_back({std::move(chat), std::move(message)});
    ASSERT_TRUE(graph_->append_node_lines(std::span<const store::NodeLine>(&line, 1)));
  }
  // Each chain gets the same single point, "s1" without a message, whether or not the test saves
  // that session.
  void chain(std::string id, std::vector<std::string> premises, std::string conclusion, store::Relation relation,
             std::optional<std::string> topic = std::nullopt) {
    store::ChainLine line;
    line.id = std::move(id);
    line.premises = std::move(premises);
    line.conclusion = std::move(conclusion);
    line.relation = relation;
    line.topic = std::move(topic);
    line.provenance.push_back({"s1", ""});
    ASSERT_TRUE(graph_->append_chain_lines(std::span<const store::ChainLine>(&line, 1)));
  }
  void notes(std::string id, std::string path, std::optional<std::string> imported_at) {
    store::SourceEntry entry;
    entry.id = std::move(id);
    entry.file_path = std::move(path);
    entry.imported_at = std::move(imported_at);
    ASSERT_TRUE(graph_->upsert_source(std::move(entry)));
  }

  std::filesystem::path root_;
  // Declared before `source_`, which holds only a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the fixture's hold on the source.
  core::FixedClock clock_ = core::FixedClock::at_millis(kNow);
  std::shared_ptr<store::GraphStore> graph_;
  std::shared_ptr<store::ChatStore> chats_;
  std::shared_ptr<store::ReviewStore> review_;
  std::shared_ptr<StoreKnowledge> source_;
};

// A session with every kind of row: a learner message, a reply of two
// text parts, a blank learner message, tool activity and a failed reply;
// a highlight on each of the last three, a bookmark without colour, and
// a sent folder beside a file never sent.
constexpr std::string_view kStudy = R"({"id": "s1", "title": "Cells", "createdAt": "2024-05-01T10:00:00.000Z",
  "updatedAt": "2024-05-03T10:00:00.000Z", "subject": {"discipline": "biology", "kind": "course", "source": "user"},
  "messages": [
    {"role": "user", "id": "u1", "content": "What is osmosis?", "timestamp": "2024-05-01T10:00:01.000Z"},
    {"role": "assistant", "id": "a1", "content": [{"type": "text", "text": "Osmosis moves water."},
      {"type": "thinking", "text": "hidden"}, {"type": "text", "text": "Across a membrane."}],
      "timestamp": "2024-05-01T10:00:02.000Z"},
    {"role": "user", "id": "u2", "content": "   "},
    {"role": "toolResult", "id": "t1", "toolCallId": "c1", "toolName": "probe",
      "content": [{"type": "text", "text": "Osmosis result"}], "timestamp": "2024-05-01T10:00:03.000Z"},
    {"role": "assistant", "id": "a2", "content": [{"type": "text", "text": "Diffusion spreads."}],
      "stopReason": "error"},
    {"role": "user", "id": "u3", "content": "And diffusion?"}
  ],
  "annotations": [
    {"id": "h1", "kind": "highlight", "color": "key", "anchor": {"messageId": "a1", "quote": "Osmosis",
      "prefix": "", "suffix": " moves", "start": 0, "end": 7}, "label": "def", "createdAt": "x"},
    {"id": "h2", "kind": "highlight", "color": "confusing", "anchor": {"messageId": "t1", "quote": "Osmosis",
      "start": 0, "end": 7}, "createdAt": "x"},
    {"id": "b1", "kind": "bookmark", "anchor": {"messageId": "u3", "quote": "diffusion", "start": 4, "end": 13},
      "note": "ask again", "createdAt": "x"},
    {"id": "h3", "kind": "highlight", "color": "exam", "anchor": {"messageId": "a2", "quote": "Diffusion",
      "start": 0, "end": 9}, "createdAt": "x"}
  ],
  "attachments": [
    {"id": "f1", "name": "data", "kind": "folder", "path": "f1/data", "sent": true, "createdAt": "x"},
    {"id": "f2", "name": "draft.txt", "kind": "file", "path": "f2/draft.txt", "sent": false, "createdAt": "x"},
    {"id": "f3", "name": "paper.pdf", "kind": "file", "path": "f3/paper.pdf", "sent": true, "createdAt": "x"}
  ]})";

// Of the six messages three give rows. u1 is row 0; the two text parts of a1 join as row 1,
// without the thinking part; the blank u2, the tool result t1 and the failed a2 take no number; so
// u3 is row 2.
TEST_F(KbSourceTest, SessionReadsRowsAnnotationsAndAttachments) {
  save_session(kStudy);
  auto read = source_->session("s1");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  const auto& s = **read;
  // The stored session names no kind, so the default "teach" appears, and the count is that of the
  // rows, 3, not of the messages.
  EXPECT_EQ(kb::to_json(s.summary).dump(),
            R"({"id":"s1","title":"Cells","kind":"teach","discipline":"biology","createdAt":"2024-05-01T10:00:00.000Z",)"
            R"("updatedAt":"2024-05-03T10:00:00.000Z","messageCount":3})");
  EXPECT_EQ(kb::to_json(s.messages).dump(),
            R"([{"index":0,"id":"u1","role":"learner","text":"What is osmosis?","time":"2024-05-01T10:00:01.000Z"},)"
            R"({"index":1,"id":"a1","role":"tutor","text":"Osmosis moves water.\n\nAcross a membrane.",)"
            R"("time":"2024-05-01T10:00:02.000Z"},)"
            R"({"index":2,"id":"u3","role":"learner","text":"And diffusion?"}])");
  // Annotations on tool activity and on a failed reply have no row to sit on.
  EXPECT_EQ(kb::to_json(s.highlights).dump(),
            R"([{"messageIndex":1,"messageId":"a1","kind":"key","quote":"Osmosis","label":"def"}])");
  // The index is the row position, 2, although u3 is the sixth message. Without a colour the
  // bookmark has no kind in the JSON.
  EXPECT_EQ(kb::to_json(s.bookmarks).dump(),
            R"([{"messageIndex":2,"messageId":"u3","quote":"diffusion","note":"ask again"}])");
  // Stored order is kept, the folder gains a slash, and draft.txt is dropped because it was never
  // sent.
  EXPECT_EQ(s.attachments, (std::vector<std::string>{"data/", "paper.pdf"}));
}

TEST_F(KbSourceTest, SessionsThatCannotBeGivenAreAbsentNotErrors) {
  // A good session is saved beside the bad files so that the listing at the end can show they do
  // not hide it.
  save_session(kStudy);
  const auto chats = root_ / "chats";
  // In turn: JSON cut off in the middle, a file of no bytes, one with version 2, and one whose
  // inner id differs from its file name.
  write_file(chats / "corrupt.json", "{\"id\": \"corrupt\", \"messages\": [");
  write_file(chats / "empty.json", "");
  write_file(chats / "newer.json", R"({"id": "newer", "version": 2, "messages": []})");
  write_file(chats / "other.json", R"({"id": "someone-else", "messages": []})");
  std::filesystem::create_directories(chats / "folder.json");  // cannot be read as a file
  // The explicit length 4 keeps the zero byte inside the string; without it the id would end at
  // "s1", which does load. "s1.json" likewise differs from a good id only by its extension.
  const std::string ids[] = {"../x", "a/b", "%2e%2e", "", std::string(300, 'a'), std::string("s1\0x", 4), "..",
                             "corrupt", "empty", "newer", "other", "folder", "missing", "s1.json"};
  for (const auto& id : ids) {
    auto session = source_->session(id);
    // The outer value shows that the call did not fail, the inner one that it found no session.
    ASSERT_TRUE(session.has_value()) << id;
    EXPECT_FALSE(session->has_value()) << id;
    auto markdown = source_->session_markdown(id);
    ASSERT_TRUE(markdown.has_value()) << id;
    EXPECT_FALSE(markdown->has_value()) << id;
  }
  // The listing leaves them out the same way.
  auto list = source_->sessions();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "s1");
}

TEST_F(KbSourceTest, SessionsComeMostRecentlyActiveFirst) {
  // Leaves out whichever time is not given, so that each fallback of the sort key can be reached.
  auto session = [](std::string id, std::optional<std::string> created, std::optional<std::string> updated) {
    core::Json j = {{"id", id}, {"title", ""}, {"messages", core::Json::array()}};
    if (created) j["createdAt"] = *created;
    if (updated) j["updatedAt"] = *updated;
    return j.dump();
  };
  // The saving order differs from the expected one, and "b-tie" is saved before "a-tie", so
  // neither can come out right by chance of insertion.
  save_session(session("neither", std::nullopt, std::nullopt));
  save_session(session("b-tie", "2024-01-01", "2024-03-01"));
  save_session(session("a-tie", "2024-01-02", "2024-03-01"));
  save_session(session("created-only", "2024-02-15", std::nullopt));
  save_session(session("newest", "2023-01-01", "2024-04-01"));
  save_session(session("old", "2023-01-01", "2024-01-01"));
  save_session(session("also-neither", std::nullopt, std::nullopt));
  auto list = source_->sessions();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  // Updates of 2024-04-01 and 2024-03-01 lead, with the tie settled by id and not by creation
  // time. "created-only" sorts by 2024-02-15, ahead of the update of 2024-01-01. The two sessions
  // without times come last, again by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "a-tie", "b-tie", "created-only", "old", "also-neither",
                                           "neither"}));
  // In the listing an empty title stays empty; the "Untitled session" text appears only among a
  // fact's sources.
  EXPECT_EQ((*list)[0].title, "");
  EXPECT_EQ((*list)[0].kind, "teach");
  EXPECT_FALSE((*list)[0].discipline.has_value());
}

TEST_F(KbSourceTest, SessionListFailsOnlyWhenTheFolderCannotBeListed) {
  auto none = source_->sessions();
  ASSERT_TRUE(none.has_value());  // no folder yet: no sessions
  EXPECT_TRUE(none->empty());
  // A plain file where the folder should be makes the listing itself fail, unlike a folder that
  // does not exist.
  write_file(root_ / "chats", "not a folder");
  auto failed = source_->sessions();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("chats"), std::string::npos) << failed.error().message();
}

TEST_F(KbSourceTest, GraphGathersSourcesProvenanceMarksAndReviews) {
  save_session(kStudy);
  // The empty title and the short creation time test the source entry: the title is replaced
  // there, and "2024-05" is kept as the date although it has no day.
  save_session(R"({"id": "s2", "title": "", "createdAt": "2024-05", "messages": [
    {"role": "user", "id": "m1", "content": "Osmosis again"}], "annotations": [
    {"id": "h5", "kind": "highlight", "color": "confusing", "anchor": {"messageId": "m1", "quote": "Osmosis",
      "start": 0, "end": 7}, "createdAt": "2024-05-02T00:00:00.000Z"}]})");
  // An empty creation time must give a source without a date, not one with an empty date.
  save_session(R"({"id": "s3", "title": "Dated", "createdAt": "", "messages": []})");
  // "2024-05-0" is nine bytes and the é after it takes two, so a cut after ten bytes would split
  // the character. The whole text is expected back as the date.
  save_session(R"({"id": "s4", "title": "Multibyte", "createdAt": "2024-05-0\u00e9T", "messages": []})");
  // Three cases of the title rule: a plain file name, a trailing slash that leaves "dir", and an
  // empty path that falls back to "notes".
  notes("src_a", "/home/u/notes/week1.md", "2024-01-02T03:04:05.000Z");
  notes("src_b", "notes/dir/", std::nullopt);
  notes("src_c", "", "2024-02-02");
  // Seven points, five of them on s1. They reduce to two sources, s1 and s2, but to five
  // provenance entries, since only the point without a message id and the one on "ghost" drop out.
  node("n1", "Osmosis",
       {{"s1", "a1"}, {"s1", "u1"}, {"s1", "a1"}, {"s1", ""}, {"ghost", "m"}, {"s2", "m1"}, {"s1", "t1"}});
  node("n2", "Diffusion", {{"s2", ""}, {"s3", "x"}, {"s4", "y"}, {"src_a", ""}, {"src_b", ""}, {"src_c", ""}},
       {"spreading"}, "biology");
  // With no provenance at all, this fact shows that a review is found by the fact's id and needs
  // no session.
  node("n3", "Water", {});
  chain("c1", {"n2", "n3"}, "n1", store::Relation::RespondsTo, "Transport");
  chain("c2", {"n1"}, "missing", store::Relation::Supports);  // names no fact: not part of the map
  // The callback reports success by returning an empty value; the strength 3 stored here is what
  // the last fact must show.
  ASSERT_TRUE(review_->update([](store::ReviewDoc& doc) -> std::expected<void, store::StoreError> {
    store::NodeReview r;
    r.strength = 3;
    r.next_due = "2024-06-10T00:00:00.000Z";
    doc.nodes["n3"] = r;
    return {};
  }));

  auto graph = source_->graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  ASSERT_EQ(graph->nodes.size(), 3u);
  const auto& osmosis = graph->nodes[0];
  // One source per session however often it is named; a session that does
  // not load and names no notes gives nothing.
  EXPECT_EQ(kb::to_json(osmosis.sources).dump(),
            R"([{"kind":"session","sessionId":"s1","title":"Cells","date":"2024-05-01"},)"
            R"({"kind":"session","sessionId":"s2","title":"Untitled session","date":"2024-05"}])");
  // One entry per point with a message id in a loaded session; the quote of
  // a highlight naming the fact; no position (and no quote that can be
  // found) on tool activity.
  EXPECT_EQ(kb::to_json(osmosis.provenance).dump(),
            R"([{"sessionId":"s1","sessionTitle":"Cells","messageId":"a1","messageIndex":1,"quote":"Osmosis"},)"
            R"({"sessionId":"s1","sessionTitle":"Cells","messageId":"u1","messageIndex":0},)"
            R"({"sessionId":"s1","sessionTitle":"Cells","messageId":"a1","messageIndex":1,"quote":"Osmosis"},)"
            R"({"sessionId":"s2","messageId":"m1","messageIndex":0,"quote":"Osmosis"},)"
            R"({"sessionId":"s1","sessionTitle":"Cells","messageId":"t1"}])");
  // The key mark is h1 on a1 and the confusing one is the highlight in s2. h2 is confusing too but
  // sits on the tool result, so the count stays at 1.
  EXPECT_EQ(kb::to_json(osmosis.marks).dump(), R"({"highlights":{"key":1,"exam":0,"confusing":1},"shaky":true})");
  EXPECT_FALSE(osmosis.review.has_value());

  const auto& diffusion = graph->nodes[1];
  // Sources follow the order of the points. The ids starting with "src_" load no session, so they
  // are resolved through the notes entries and carry no session id.
  EXPECT_EQ(kb::to_json(diffusion.sources).dump(),
            R"([{"kind":"session","sessionId":"s2","title":"Untitled session","date":"2024-05"},)"
            R"({"kind":"session","sessionId":"s3","title":"Dated"},)"
            R"({"kind":"session","sessionId":"s4","title":"Multibyte","date":"2024-05-0)" "\u00e9" R"(T"},)"
            R"({"kind":"notes","title":"week1.md","date":"2024-01-02"},)"
            R"({"kind":"notes","title":"dir"},)"
            R"({"kind":"notes","title":"notes","date":"2024-02-02"}])");
  EXPECT_EQ(diffusion.discipline, "biology");
  EXPECT_EQ(diffusion.aliases, std::vector<std::string>{"spreading"});

  const auto& water = graph->nodes[2];
  ASSERT_TRUE(water.review.has_value());
  EXPECT_EQ(water.review->strength, 3);
  EXPECT_TRUE(water.review->next_due.has_value());

  ASSERT_EQ(graph->chains.size(), 1u);
  // The relation is given as its word, "respondsTo". The last field is empty because the `chain`
  // helper sets no attribution.
  EXPECT_EQ(graph->chains[0], (kb::KbChain{{"n2", "n3"}, "n1", "respondsTo", "Transport", std::nullopt}));
}

TEST_F(KbSourceTest, UnreadableMapIsAnErrorButAnUnreadableReviewIsNot) {
  node("n1", "Osmosis", {});
  // This file stays damaged for the rest of the test, so the first call shows that it alone does
  // not make the map fail.
  write_file(root_ / "review.json", "{not json");
  auto fine = source_->graph();
  ASSERT_TRUE(fine.has_value());
  EXPECT_FALSE(fine->nodes[0].review.has_value());

  // Cut-off JSON in the notes sources fails the whole map, even though n1 names no source.
  write_file(root_ / "graph" / "sources.json", "[1, 2");
  auto graph = source_->graph();
  ASSERT_FALSE(graph.has_value());
  EXPECT_NE(graph.error().message().find("sources.json"), std::string::npos) << graph.error().message();
  auto notebook = source_->notebook(std::nullopt);
  ASSERT_FALSE(notebook.has_value());
  // The notebook must report the same damaged file with the same text as the map.
  EXPECT_EQ(notebook.error().message(), graph.error().message());
}

TEST_F(KbSourceTest, NotebookIsLimitedToTheDiscipline) {
  // Neither fact has provenance, so the filter has only the fact's own discipline to go by.
  node("n1", "Osmosis", {}, {}, "biology");
  node("n2", "Force", {}, {}, "physics");
  auto all = source_->notebook(std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("Osmosis"), std::string::npos);
  EXPECT_NE(all->find("Force"), std::string::npos);
  EXPECT_NE(all->find("2024-06-01"), std::string::npos);  // exported at the source's clock
  auto physics = source_->notebook("physics");
  ASSERT_TRUE(physics.has_value());
  EXPECT_EQ(physics->find("Osmosis"), std::string::npos);
  EXPECT_NE(physics->find("Force"), std::string::npos);
}

TEST_F(KbSourceTest, MarkdownReferencesAreAlwaysApa) {
  // The settings ask for MLA, so a source that followed the learner's choice would fail the check
  // below.
  write_file(root_ / "settings.json", R"({"citationStyle": "mla"})");
  // The custom message has no content of its own; the reference has to come from the cited source
  // held in its details.
  save_session(R"({"id": "r1", "title": "Research", "messages": [
    {"role": "user", "id": "u1", "content": "Find sources"},
    {"role": "custom", "id": "k", "customType": "subagent-steer", "content": "", "details": {"kind": "research",
      "result": {"citedSources": [{"kind": "article", "title": "Mango", "authors": [{"family": "Lee", "given": "Kim"}]}]}}}]})");
  auto text = source_->session_markdown("r1");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->has_value());
  // APA shortens the given name "Kim" to "K.", where MLA would print it in full, so this text
  // tells the two styles apart.
  EXPECT_NE((*text)->find("## References\n\n- Lee, K."), std::string::npos) << **text;
}

TEST_F(KbSourceTest, DisciplinesAreExactCatalogueIdsOrUnsorted) {
  // "Biology" and " biology" differ from a known id only by case or a space, which is enough to be
  // refused, and the empty string does not count as unsorted.
  const std::pair<std::string_view, bool> cases[] = {
      {"unsorted", true}, {"biology", true}, {"Biology", false}, {" biology", false}, {"Unsorted", false},
      {"", false},        {"astrology", false},
  };
  for (const auto& [id, known] : cases) EXPECT_EQ(source_->is_discipline(id), known) << id;
  // Only the start is compared, because the folder path that follows is different on each run.
  EXPECT_TRUE(source_->debug().starts_with("StoreKnowledge { graph: GraphStore { dir: ")) << source_->debug();
}

}  // namespace
}  // namespace veltrani::api::kb_source
