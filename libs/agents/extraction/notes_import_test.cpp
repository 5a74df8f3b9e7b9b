/*
 * Tests the import from path hashing and chunking up to whole runs against a graph store and a
 * scripted extractor. The fixture sets a budget of 500, so the byte lengths of the generated lines
 * decide how many chunks, and so how many scripted turns, a test needs. Each run is judged by its
 * outcome variant, by the requests the extractor received and by what the store holds afterwards:
 * a run record for every import that got past its first write, a checkpoint only for a complete
 * one.
 */
#include "agents/extraction/notes_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "platform/rt/join.h"

#include "agents/extraction/testing/test_support.h"

namespace veltrani::agents::extraction {
namespace {

using core::Json;
using testing::submit;

// A valid submission without findings. The batch merges and appends nothing, so tallies depend on
// the number of chunks alone.
const Json kNothing = Json{{"propositions", Json::array()}, {"chains", Json::array()}};

// Length is what matters: 2000 bytes cost 500, which fills one chunk under the fixture's budget.
std::string line(std::size_t bytes, char c = 'a') { return std::string(bytes, c); }

TEST(NotesSourceId, HashesTheExactPathBytes) {
  const std::string id = notes_source_id("/notes/bio.md");
  EXPECT_EQ(id, notes_source_id("/notes/bio.md"));
  EXPECT_NE(id, notes_source_id("/notes/./bio.md"));
  // Neither byte is valid UTF-8. Hashing a repaired form of the paths could map both to the same
  // replacement character and merge two sources into one.
  EXPECT_NE(notes_source_id("/notes/\xff.md"), notes_source_id("/notes/\xfe.md"));
  for (const auto& path : {std::string("/notes/bio.md"), std::string("/notes/\xff.md"), std::string()}) {
    const std::string s = notes_source_id(path);
    // Four characters of prefix and sixteen hex digits, even for the empty path.
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(s.substr(0, 4), "src_");
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 4), std::string::npos) << s;
  }
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(notes_source_id(""), "src_e3b0c44298fc1c14");
}

TEST(ChunkNotes, WholeLinesUnderTheBudget) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::string l800 = line(800), l1000 = line(1000), l2400 = line(2400);
  // Costs under the budget of 500: 800 bytes are 200, 1000 bytes are 250 and 2400 bytes are 600.
  // The 2400-byte line passes the budget alone, so "x" is closed before it and "y" starts afresh
  // after it.
  const Case cases[] = {
      {"empty", "", {}},
      {"only empty lines", "\n\n\n", {}},
      {"two fit, the third would pass", l800 + "\n" + l800 + "\n" + l800 + "\n", {l800 + "\n" + l800, l800}},
      {"reaching the budget closes", l1000 + "\n" + l1000 + "\n" + l1000 + "\n" + l1000,
       {l1000 + "\n" + l1000, l1000 + "\n" + l1000}},
      {"a long line alone", "x\n" + l2400 + "\ny", {"x", l2400, "y"}},
      {"CRLF loses both, a lone CR stays", "one\r\ntwo\rthree\r\n", {"one\ntwo\rthree"}},
      {"blank lines inside kept, at the start dropped", "\n\nA\n\nB", {"A\n\nB"}},
      {"invalid UTF-8 passes through", "caf\xc3\n\xff", {"caf\xc3\n\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_notes(c.text, 500), c.chunks);
  }
}

class NotesImportTest : public testing::PipelineFixture {
 protected:
  NotesImportTest() {
    auto s = testing::stage_settings();
    s.extraction_chunk_tokens = 500;
    settings->set(s);
  }
  ImportOutcome import(std::string path, std::string text) {
    return runtime.block_on(ExtractionPipeline::import_notes(pipeline, std::move(path), std::move(text)));
  }
  store::SourceEntry entry(const std::string& path) {
    auto sources = graph->read_sources();
    EXPECT_TRUE(sources);
    // at() throws for an id that is not in the table, so a source that was never recorded fails
    // the test.
    return sources->at(notes_source_id(path));
  }
  // Counts the checkpoints of all sources together.
  std::size_t checkpoints() { return graph->read_checkpoints()->records.size(); }
};

TEST_F(NotesImportTest, EmptyNotesCompleteAndReimportAppends) {
  auto first = import("/notes/bio.md", "");
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Completed>(first.value));
  // Even batches is zero, because the tally counts chunks and not the single row registered for
  // empty notes.
  EXPECT_EQ(std::get<ImportOutcome::Completed>(first.value).tally, ImportTally{});
  EXPECT_TRUE(extractor->requests().empty());
  auto e = entry("/notes/bio.md");
  EXPECT_EQ(e.file_path, "/notes/bio.md");
  ASSERT_EQ(e.extractions.size(), 1u);
  // No chunk merged, so the run record carries no stats, although the import completed and was
  // sealed.
  EXPECT_FALSE(e.extractions[0].stats);
  EXPECT_EQ(checkpoints(), 1u);

  extractor->enqueue(submit(kNothing));
  extractor->enqueue(submit(kNothing));
  // The two lines of 1000 bytes reach 500 and close the first chunk, and the last 8 bytes make the
  // second. That is why two turns are scripted.
  auto second = import("/notes/bio.md", line(1000) + "\n" + line(1000) + "\n" + line(8));
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Completed>(second.value));
  EXPECT_EQ(std::get<ImportOutcome::Completed>(second.value).tally.merged, 2u);
  auto requests = extractor->requests();
  ASSERT_EQ(requests.size(), 2u);
  e = entry("/notes/bio.md");
  // The same path gives the same source, so the second import adds its run beside the first one.
  ASSERT_EQ(e.extractions.size(), 2u);
  EXPECT_TRUE(e.extractions[1].stats);
  EXPECT_EQ(core::dump_compact(*e.extractions[1].stats).value(),
            R"({"nodesAppended":0,"linksAppended":0,"chainsAppended":0})");
  EXPECT_EQ(checkpoints(), 2u);
}

// Every text of every message a request carries.
std::string request_text(const engine::TurnRequest& request) {
  std::string out;
  for (const auto& m : request.messages) {
    for (const auto& part : m.content) {
      if (const auto* t = std::get_if<engine::TextPart>(&part)) out += t->text;
    }
  }
  return out;
}

// The third chunk must still run after the second one fails, which gives two merges and the
// outcome "partial".
TEST_F(NotesImportTest, AFailedMiddleChunkLeavesTheSourceUnsealed) {
  extractor->enqueue(submit(kNothing));
  extractor->enqueue(fakes::ScriptedTurn{{engine::event::Failed{{}, "overloaded", engine::FailureKind::ServerError}}});
  extractor->enqueue(submit(kNothing));
  // Subscribed before the import starts, so that the closing event is not missed.
  auto rx = pipeline->subscribe();
  const std::string second = line(2000, 'b');
  auto outcome = import("notes/ch1.md", line(2000) + "\n" + second + "\n" + line(2000, 'c'));
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Incomplete>(outcome.value));
  const auto& incomplete = std::get<ImportOutcome::Incomplete>(outcome.value);
  EXPECT_EQ(incomplete.message, "overloaded");
  EXPECT_EQ(incomplete.outcome, "partial");
  EXPECT_EQ(incomplete.tally, (ImportTally{.batches = 3, .merged = 2, .failed = 1}));
  // A partial run leaves its record but no checkpoint.
  EXPECT_EQ(checkpoints(), 0u);
  EXPECT_EQ(entry("notes/ch1.md").extractions.size(), 1u);
  auto requests = extractor->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(request_text(requests[1]).find("FILE notes/ch1.md (part 2/3)\n\n" + second), std::string::npos);
  // Other events come first and are skipped. The assertion ends the loop if the channel closes
  // before the run's end is seen.
  for (;;) {
    auto e = runtime.block_on(rx.recv());
    ASSERT_TRUE(e);
    if (const auto* f = std::get_if<RunFinished>(&*e)) {
      EXPECT_EQ(*f, (RunFinished{notes_source_id("notes/ch1.md"), "partial"}));
      break;
    }
  }
}

TEST_F(NotesImportTest, FilesOfOneNameInTwoFoldersAreHeadedByTheirFullPaths) {
  const std::string paths[] = {"/home/u/notes/bio.md", "/home/u/old/bio.md"};
  for (const auto& path : paths) {
    extractor->enqueue(submit(kNothing));
    extractor->enqueue(submit(kNothing));
    auto outcome = import(path, line(2000) + "\n" + line(2000, 'b'));
    ASSERT_TRUE(std::holds_alternative<ImportOutcome::Completed>(outcome.value)) << path;
  }
  auto requests = extractor->requests();
  ASSERT_EQ(requests.size(), 4u);
  // The imports run one after the other with two chunks each, so k / 2 picks the path and k % 2
  // the part: request 3 is part 2 of the second file.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const std::string heading = "FILE " + paths[k / 2] + " (part " + std::to_string(k % 2 + 1) + "/2)\n\n";
    const std::string chunk = k % 2 == 0 ? line(2000) : line(2000, 'b');
    EXPECT_NE(request_text(requests[k]).find(heading + chunk), std::string::npos) << heading;
  }
}

TEST_F(NotesImportTest, CancelledBeforeTheFirstBatchStillRecordsTheSource) {
  // The folder lock holds the import at its first write, after it registered.
  std::optional<store::GraphStore::Locked> held(graph->lock());
  auto done = std::make_shared<std::optional<ImportOutcome>>();
  rt::JoinHandle task = rt::spawn_joinable(
      runtime.executor(), [](std::shared_ptr<ExtractionPipeline> p,
                             std::shared_ptr<std::optional<ImportOutcome>> out) -> rt::Task<void> {
        auto got = co_await ExtractionPipeline::import_notes(p, "notes.md", line(2000) + "\n" + line(2000));
        *out = std::move(got);
      }(pipeline, done));
  // A visible status proves that the import is registered, while the held lock keeps it from
  // getting past the stamp. The abort therefore lands before the first chunk.
  ASSERT_TRUE(testing::eventually([&] { return !pipeline->statuses().empty(); }));
  ASSERT_TRUE(pipeline->abort_source(notes_source_id("notes.md")));
  // Releasing the lock lets the stamp finish. Without it the join below would wait forever.
  held.reset();
  runtime.block_on(task.join());
  ASSERT_TRUE(*done);
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Incomplete>((*done)->value));
  const auto& incomplete = std::get<ImportOutcome::Incomplete>((*done)->value);
  EXPECT_EQ(incomplete.message, "aborted");
  EXPECT_EQ(incomplete.outcome, "aborted");
  // Chunks that never started count in batches but not as failed.
  EXPECT_EQ(incomplete.tally, (ImportTally{.batches = 2}));
  EXPECT_TRUE(extractor->requests().empty());
  auto e = entry("notes.md");
  EXPECT_TRUE(e.imported_at);
  ASSERT_EQ(e.extractions.size(), 1u);
  EXPECT_FALSE(e.extractions[0].stats);
  EXPECT_EQ(checkpoints(), 0u);
}

// Empty texts leave nothing but store writes, all to one sources table. A write based on a stale
// copy would show up as a missing entry or a missing run.
TEST_F(NotesImportTest, ConcurrentImportsKeepEveryEntryAndRun) {
  constexpr int kImports = 6;
  std::vector<rt::JoinHandle> tasks;
  for (int i = 0; i < kImports; ++i) {
    tasks.push_back(rt::spawn_joinable(
        runtime.executor(), [](std::shared_ptr<ExtractionPipeline> p, std::string path) -> rt::Task<void> {
          auto got = co_await ExtractionPipeline::import_notes(p, std::move(path), "");
          // EXPECT is needed here because ASSERT expands to a plain return, which a coroutine does
          // not allow.
          EXPECT_TRUE(std::holds_alternative<ImportOutcome::Completed>(got.value));
        }(pipeline, "n" + std::to_string(i) + ".md")));
  }
  for (auto& t : tasks) runtime.block_on(t.join());
  for (int i = 0; i < kImports; ++i) {
    EXPECT_EQ(entry("n" + std::to_string(i) + ".md").extractions.size(), 1u) << i;
  }
}

TEST_F(NotesImportTest, AbortBetweenChunks) {
  // The abort arrives from inside the first chunk's turn, when the check at the top of the loop
  // has already passed.
  extractor->on_turn_start([this](std::size_t) { pipeline->abort_source(notes_source_id("notes.md")); });
  extractor->enqueue(submit(kNothing));
  auto outcome = import("notes.md", line(2000) + "\n" + line(2000));
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Incomplete>(outcome.value));
  const auto& incomplete = std::get<ImportOutcome::Incomplete>(outcome.value);
  // The first batch may end either way, so only the sum is fixed. The message has to be "aborted"
  // in both cases.
  EXPECT_EQ(incomplete.tally.merged + incomplete.tally.failed, 1u) << "no second chunk starts";
  EXPECT_EQ(incomplete.message, "aborted");
  EXPECT_EQ(incomplete.outcome, "aborted");
  EXPECT_EQ(checkpoints(), 0u);
  EXPECT_TRUE(pipeline->statuses().empty());
}

TEST_F(NotesImportTest, RefusedBusyAndAnUnreadableSourcesTable) {
  // Default settings do not pass admission, so the import is refused before it registers anything.
  settings->set(store::ResolvedSettings{});
  EXPECT_TRUE(std::holds_alternative<ImportOutcome::Refused>(import("a.md", "text").value));
  settings->set(testing::stage_settings());

  RunStatus status;
  status.source = notes_source_id("a.md");
  // Claims the source by hand in place of a running import. It has to be released below, or the
  // last import would be busy too.
  ASSERT_TRUE(pipeline->register_run(status.source, {std::make_shared<RunRow>(status, rt::CancellationToken{})}));
  EXPECT_TRUE(std::holds_alternative<ImportOutcome::Busy>(import("a.md", "text").value));
  pipeline->deregister(status.source, "done");

  // A damaged table fails the import rather than rewrite it without the
  // source's earlier runs.
  std::filesystem::create_directories(graph->sources_path().parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // import reads the table.
  std::ofstream(graph->sources_path()) << "{not json";
  auto outcome = import("a.md", "text");
  ASSERT_TRUE(std::holds_alternative<ImportOutcome::Failed>(outcome.value));
  EXPECT_FALSE(std::get<ImportOutcome::Failed>(outcome.value).message.empty());
  // The entry is stamped before the first batch, so a table that cannot be read stops the import
  // before the model is called.
  EXPECT_TRUE(extractor->requests().empty());
  std::ifstream kept(graph->sources_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{not json");
}

}  // namespace
}  // namespace veltrani::agents::extraction
