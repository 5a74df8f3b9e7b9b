// Notes becoming extraction runs, for the notes import route and for the
// attachments sent with "import to notes". Each note runs as a task of its
// own that outlives its caller; at most three run at once across the core
// (AppState::import_permits), and every note gets exactly one row.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/extraction/notes_import.h"
#include "core/json.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class AppState;

namespace routes::graph {

// (file name, text).
using Note = std::pair<std::string, std::string>;

// One note's row: "requestIndex" (its position), "filePath", "ok",
// "outcome", then "stats" or "error" (and a refusal's "code" and envelope).
core::Json import_result_json(std::size_t position, std::string_view file,
                              const agents::extraction::ImportOutcome& result);

// The row of a note whose task ended without one.
core::Json lost_row(std::size_t position, std::string_view file);

// The rows' "requestIndex" as a position: 0 when absent or not a
// non-negative integer.
std::size_t request_index(const core::Json& row);
// Stable, by request_index.
void sort_rows(std::vector<core::Json>& rows);

using ImportNote = std::function<rt::Task<agents::extraction::ImportOutcome>(std::string name, std::string text)>;

// The notes (LaTeX sources converted to Markdown against the whole batch,
// on the blocking pool), each imported by `import` in a task of its own on
// `executor` holding one of `permits`; the rows sorted by position.
rt::Task<std::vector<core::Json>> run_notes_imports_with(rt::Executor executor, std::shared_ptr<rt::Semaphore> permits,
                                                         ImportNote import, std::vector<Note> notes);

// The same over the core's extraction pipeline and permits.
rt::Task<std::vector<core::Json>> run_notes_imports(std::shared_ptr<AppState> state, std::vector<Note> notes);

}  // namespace routes::graph
}  // namespace veltrani::api
