/*
 * Carries one notes file through extraction. The path gives the source id and the text is cut into
 * chunks, each with a run row; registering those rows claims the source, and from then on each way
 * out must deregister it. The source's entry is stamped first, then the chunks go through
 * run_batch one after another under a shared cancellation token. A last store step adds the run
 * record and, when every chunk merged, a checkpoint. Store writes run through spawn_blocking so
 * that they do not hold up the coroutine's executor.
 */
#include "agents/extraction/notes_import.h"

#include <utility>

#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "store/graph/coverage.h"
#include "store/graph/source_update.h"

namespace veltrani::agents::extraction {
namespace {

// Bytes divided by four, rounded up: 4 bytes cost 1, 5 cost 2 and 1000 cost 250. An empty line
// still costs 1, so blank lines use up budget too.
std::uint64_t line_cost(std::string_view line) { return line.empty() ? 1 : (line.size() + 3) / 4; }

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Takes what follows the last slash. A path that ends in a slash would leave an empty title, so it
// falls back to the whole path.
std::string run_title(std::string_view path) {
  std::string_view last = path;
  if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) last = path.substr(slash + 1);
  if (last.empty()) last = path;
  return core::utf8::lossy(last);
}

// Copies just the three appended counts. Batch, failure and dropped-chain counts stay in the tally
// and do not reach the run record.
core::Json tally_stats(const ImportTally& t) {
  core::Json out = core::Json::object();
  out["nodesAppended"] = t.nodes_appended;
  out["linksAppended"] = t.links_appended;
  out["chainsAppended"] = t.chains_appended;
  return out;
}

// The source's entry, stamped with this import. Read and written under the
// map folder's lock: a concurrent import's entry or run record is never
// overwritten by a stale copy, and a table that cannot be read fails the
// import instead of being rebuilt without the source's earlier runs.
std::expected<void, std::string> stamp_entry(const store::GraphStore& graph, const std::string& id,
                                             const std::string& path) {
  auto written = store::update_source(graph, id, [&](store::SourceEntry& entry) {
    entry.imported_at = core::timefmt::now_iso();
    entry.file_path = path;
  });
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace

// The path is hashed as given, without normalising, so "/notes/./bio.md" and "/notes/bio.md" are
// two sources. Entries and checkpoints are filed under this id: another derivation would separate
// a reimported file from its earlier runs.
std::string notes_source_id(std::string_view path) {
  return "src_" + store::coverage::sha256_hex(path).substr(0, 16);
}

// With a budget of 500, lines of 800 bytes cost 200 each; two fit, and the third would make 600,
// so it opens a new chunk. Lines of 1000 bytes cost 250, so the second reaches 500 and closes the
// chunk at once.
std::vector<std::string> chunk_notes(std::string_view text, std::uint64_t budget) {
  std::vector<std::string> chunks;
  std::string current;
  std::uint64_t estimate = 0;
  // Clearing after the move gives the string a known state again. The estimate is reset even when
  // there was nothing to push.
  auto close = [&] {
    if (!current.empty()) chunks.push_back(std::move(current));
    current.clear();
    estimate = 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR is dropped only as part of a CRLF ending. A last line without LF keeps its CR.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = terminated ? end + 1 : end;

    const std::uint64_t cost = line_cost(line);
    // The test for an empty chunk lets a line above the whole budget in. The check after the
    // addition then closes the chunk behind it.
    if (!current.empty() && estimate + cost > budget) close();
    // A leading empty line leaves current empty, so the next line replaces it and blank lines at
    // the start of a chunk vanish. Their cost still counts in the estimate.
    if (current.empty()) {
      current.assign(line);
    } else {
      current += '\n';
      current += line;
    }
    estimate += cost;
    if (estimate >= budget) close();
  }
  close();
  if (chunks.empty() && !blank(text)) chunks.emplace_back(text);
  return chunks;
}

// The arguments are taken by value so that they live in the coroutine frame across each
// suspension.
rt::Task<ImportOutcome> ExtractionPipeline::import_notes(std::shared_ptr<ExtractionPipeline> pipeline,
                                                         std::string path, std::string text) {
  auto engines = pipeline->admit_stages();
  if (!engines) co_return ImportOutcome{ImportOutcome::Refused{std::move(engines.error())}};
  const std::string source = notes_source_id(path);
  const store::ResolvedSettings settings = pipeline->settings()->resolved();
  const std::vector<std::string> chunks = chunk_notes(text, settings.extraction_chunk_tokens);
  const std::string started_at = pipeline->next_started_at();
  rt::CancellationToken cancel;
  const std::string title = run_title(path);
  // Empty notes have no chunks but still get one row, so that the import is registered and visible
  // while it runs.
  const std::size_t total = std::max<std::size_t>(chunks.size(), 1);
  std::vector<std::shared_ptr<RunRow>> rows;
  for (std::size_t i = 0; i < total; ++i) {
    RunStatus status;
    status.source = source;
    status.title = title;
    status.started_at = started_at;
    status.kind = "notes";
    status.part = static_cast<std::uint32_t>(i + 1);
    status.total = static_cast<std::uint32_t>(total);
    // All rows carry copies of one token, so aborting the source reaches the loop below whichever
    // chunk is running.
    rows.push_back(std::make_shared<RunRow>(std::move(status), cancel));
  }
  // Must come before the first store write, so that an import turned away as busy leaves the
  // source's entry untouched.
  if (!pipeline->register_run(source, rows)) co_return ImportOutcome{ImportOutcome::Busy{}};

  auto stamp = [pipeline, source, path] { return stamp_entry(*pipeline->graph(), source, path); };
  auto entry = co_await rt::spawn_blocking(std::move(stamp));
  if (!entry) {
    pipeline->deregister(source, "failed");
    co_return ImportOutcome{ImportOutcome::Failed{std::move(entry.error())}};
  }

  const std::uint64_t started_ms = core::timefmt::now_unix_millis();
  StageTrace trace = StageTrace::create();
  ImportTally tally;
  tally.batches = chunks.size();
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Checked before each batch, which also catches an abort that arrived while the entry was
    // being stamped.
    if (cancel.is_cancelled()) {
      if (!first_failure) first_failure = "aborted";
      break;
    }
    // Headed by the path as imported, as the extractor's prompt promises:
    // two files of one name in different folders stay apart for the model.
    std::string batch_text =
        "FILE " + path + " (part " + std::to_string(i + 1) + "/" + std::to_string(chunks.size()) + ")\n\n" + chunks[i];
    std::function<bool()> present = [] { return true; };
    std::vector<store::CoverageRow> no_coverage;
    auto result = co_await run_batch(pipeline, std::move(batch_text), std::move(no_coverage), rows[i], engines->extractor,
                                     engines->auditor, source, std::move(present), &trace, cancel, std::nullopt,
                                     std::nullopt);
    if (result) {
      tally.merged += 1;
      tally.nodes_appended += result->nodes_created;
      tally.links_appended += result->nodes_linked;
      tally.chains_appended += result->chains_added;
      tally.chains_dropped += result->chains_dropped;
      continue;
    }
    // A failed chunk does not end the import: the later ones still run, and the first error is
    // kept as the message.
    tally.failed += 1;
    if (!first_failure) first_failure = result.error();
    if (cancel.is_cancelled()) break;
  }

  store::RunUsage usage;
  usage.started_at = started_at;
  const std::uint64_t now_ms = core::timefmt::now_unix_millis();
  usage.at = core::timefmt::iso_from_unix_millis(now_ms);
  // The wall clock can step back between the two readings, and the unsigned difference would then
  // wrap to a huge value.
  usage.duration_ms = now_ms >= started_ms ? now_ms - started_ms : 0;
  if (tally.merged > 0) usage.stats = tally_stats(tally);
  usage.stages = trace.to_stages();
  // Also true for empty notes, where zero merged equals zero chunks, so they are sealed without
  // any batch.
  const bool sealed = tally.merged == chunks.size();
  // The lambda is mutable so that the usage record can be moved into the entry.
  auto finish = [pipeline, source, usage = std::move(usage), sealed]() mutable -> std::expected<void, std::string> {
    // The import stands without its run record.
    (void)store::update_source(*pipeline->graph(),
        source, [&](store::SourceEntry& entry) { entry.extractions.push_back(std::move(usage)); });
    if (!sealed) return {};
    store::CheckpointRow checkpoint;
    checkpoint.chat_id = source;
    checkpoint.folded_at = core::timefmt::now_iso();
    if (auto written = pipeline->graph()->append_checkpoint(checkpoint); !written) {
      return std::unexpected(written.error().message());
    }
    return {};
  };
  // Runs after an abort or a failure as well, so these imports also leave a run record.
  auto finished = co_await rt::spawn_blocking(std::move(finish));
  if (sealed) {
    if (!finished) {
      pipeline->deregister(source, "failed");
      co_return ImportOutcome{ImportOutcome::Failed{std::move(finished.error())}};
    }
    pipeline->deregister(source, "done");
    co_return ImportOutcome{ImportOutcome::Completed{tally}};
  }
  // Cancellation outranks the counts, so an aborted import reads "aborted" even if some chunks
  // merged. One cancelled after its last merge never gets here, because sealed was tested first.
  std::string outcome = cancel.is_cancelled() ? "aborted" : tally.merged == 0 ? "failed" : "partial";
  pipeline->deregister(source, outcome);
  co_return ImportOutcome{
      ImportOutcome::Incomplete{first_failure.value_or("chunk(s) did not merge"), tally, std::move(outcome)}};
}

}  // namespace veltrani::agents::extraction
