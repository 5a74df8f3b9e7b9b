// Attachments sent with "import to notes": the learner-input route gets
// the report of what was queued at once, and each attachment's files are
// read on the blocking pool and imported as notes in a task of its own
// that nobody awaits; its failures reach only the log.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "notes/attach_import/attach_import.h"
#include "api/routes/chat_input.h"
#include "api/routes/notes_import.h"
#include "core/json.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace attach_import {

// The core's half of the import: it reads and plans with the notes library.
using namespace notes::attach_import;

// The notes import the group's texts are handed to.
using HandOff = std::function<rt::Task<std::vector<core::Json>>(std::vector<routes::graph::Note>)>;

// One group: read it (a failed read counts as nothing read), hand the
// texts over, and log each row that did not end well.
rt::Task<void> import_group(Group group, std::shared_ptr<const tools::PdfEngine> engine, HandOff hand_off);

// The reports of the marked attachments; one import_group task per group
// on the core's executor, handing over to run_notes_imports.
core::Json queue(const std::shared_ptr<AppState>& state, const store::SessionRecord& saved,
                 std::span<const chat::AttachmentPick> picks);

}  // namespace attach_import
}  // namespace veltrani::api
