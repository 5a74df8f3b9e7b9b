#include "api/routes/notes_import.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "notes/latex_import/latex_import.h"
#include "api/state.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/join.h"

namespace veltrani::api::routes::graph {
namespace {

namespace ex = agents::extraction;

constexpr std::string_view kLogTarget = "notes_import";

core::Json head(std::size_t position, std::string_view file, bool ok, std::string_view outcome) {
  core::Json row = core::Json::object();
  row["requestIndex"] = position;
  row["filePath"] = file;
  row["ok"] = ok;
  row["outcome"] = outcome;
  return row;
}

core::Json stats(const ex::ImportTally& t) {
  core::Json out = core::Json::object();
  out["batches"] = t.batches;
  out["mergedBatches"] = t.merged;
  out["failedBatches"] = t.failed;
  out["nodesAppended"] = t.nodes_appended;
  out["linksAppended"] = t.links_appended;
  out["chainsAppended"] = t.chains_appended;
  return out;
}

// One note to its row; the row slot outlives whoever awaits it.
rt::Task<void> note_task(std::shared_ptr<rt::Semaphore> permits, ImportNote import, std::string name,
                         std::string text, std::size_t position, std::shared_ptr<std::optional<core::Json>> slot) {
  auto permit = co_await permits->acquire();
  std::string path = name;
  auto result = co_await import(std::move(path), std::move(text));
  *slot = import_result_json(position, name, result);
}

bool any_tex(const std::vector<Note>& notes) {
  return std::any_of(notes.begin(), notes.end(), [](const Note& n) { return notes::latex_import::is_tex(n.first); });
}

}  // namespace

core::Json import_result_json(std::size_t position, std::string_view file, const ex::ImportOutcome& result) {
  return std::visit(
      [&](const auto& r) -> core::Json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ex::ImportOutcome::Completed>) {
          core::Json row = head(position, file, true, "completed");
          row["stats"] = stats(r.tally);
          return row;
        } else if constexpr (std::is_same_v<T, ex::ImportOutcome::Refused>) {
          core::Json row = head(position, file, false, "failed");
          row["error"] = r.refusal.human();
          row["code"] = r.refusal.code();
          const core::Json envelope = r.refusal.envelope();
          for (auto it = envelope.begin(); it != envelope.end(); ++it) {
            if (!row.contains(it.key())) row[it.key()] = it.value();
          }
          return row;
        } else if constexpr (std::is_same_v<T, ex::ImportOutcome::Busy>) {
          core::Json row = head(position, file, false, "busy");
          row["error"] = "this file is already mid-import";
          return row;
        } else if constexpr (std::is_same_v<T, ex::ImportOutcome::Incomplete>) {
          core::Json row = head(position, file, false, r.outcome);
          row["error"] = r.message;
          row["stats"] = stats(r.tally);
          return row;
        } else {
          core::Json row = head(position, file, false, "failed");
          row["error"] = r.message;
          return row;
        }
      },
      result.value);
}

core::Json lost_row(std::size_t position, std::string_view file) {
  core::Json row = head(position, file, false, "failed");
  row["error"] = "internal error";
  return row;
}

std::size_t request_index(const core::Json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("requestIndex");
  if (it == row.end() || !it->is_number_unsigned()) {
    if (it != row.end() && it->is_number_integer() && it->template get<std::int64_t>() >= 0) {
      return static_cast<std::size_t>(it->template get<std::int64_t>());
    }
    return 0;
  }
  return it->template get<std::size_t>();
}

void sort_rows(std::vector<core::Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const core::Json& a, const core::Json& b) { return request_index(a) < request_index(b); });
}

rt::Task<std::vector<core::Json>> run_notes_imports_with(rt::Executor executor, std::shared_ptr<rt::Semaphore> permits,
                                                         ImportNote import, std::vector<Note> notes) {
  if (any_tex(notes)) {
    // Converting a large batch of TeX takes a while: not on a task thread.
    auto convert = [notes = std::move(notes)]() mutable { return notes::latex_import::prepare(std::move(notes)); };
    notes = co_await rt::spawn_blocking(std::move(convert));
  }
  std::vector<std::shared_ptr<std::optional<core::Json>>> slots;
  std::vector<rt::JoinHandle> tasks;
  std::vector<std::string> names;
  slots.reserve(notes.size());
  tasks.reserve(notes.size());
  names.reserve(notes.size());
  // Every task starts before any is awaited: the permits, not this loop,
  // decide how many run.
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto slot = std::make_shared<std::optional<core::Json>>();
    names.push_back(notes[i].first);
    auto task = note_task(permits, import, std::move(notes[i].first), std::move(notes[i].second), i, slot);
    tasks.push_back(rt::spawn_joinable(executor, std::move(task)));
    slots.push_back(std::move(slot));
  }
  notes.clear();
  std::vector<core::Json> rows;
  rows.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    co_await tasks[i].join();
    if (*slots[i]) {
      rows.push_back(std::move(**slots[i]));
      continue;
    }
    logging::error(kLogTarget, "a notes import task ended without its result", {{"file", names[i]}, {"position", i}});
    rows.push_back(lost_row(i, names[i]));
  }
  sort_rows(rows);
  co_return rows;
}

rt::Task<std::vector<core::Json>> run_notes_imports(std::shared_ptr<AppState> state, std::vector<Note> notes) {
  auto pipeline = state->extraction;
  ImportNote import = [pipeline](std::string name, std::string text) {
    return ex::ExtractionPipeline::import_notes(pipeline, std::move(name), std::move(text));
  };
  auto rows = co_await run_notes_imports_with(state->executor, state->import_permits, std::move(import),
                                              std::move(notes));
  co_return rows;
}

}  // namespace veltrani::api::routes::graph
