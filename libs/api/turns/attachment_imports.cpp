/*
 * Turns the attachments marked for import into background tasks and answers at once with the
 * reports of the plan. Each group's task reads its files on the blocking pool, passes the texts to
 * the hand-off and logs the rows that come back without success. The hand-off holds the state
 * weakly and locks it when it runs.
 */
#include "api/turns/attachment_imports.h"

#include <exception>
#include <optional>

#include "api/state.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::attach_import {
namespace {

constexpr std::string_view kLogTarget = "attach_import";

// The job owns the group and shares the engine, so both last as long as the pool needs them. A
// std::exception costs the whole group: it yields an empty list, on which import_group stops.
rt::Task<std::vector<routes::graph::Note>> read_on_pool(Group group, std::shared_ptr<const tools::PdfEngine> engine) {
  auto job = [group = std::move(group), engine] { return read_group(group, *engine); };
  try {
    auto pairs = co_await rt::spawn_blocking(std::move(job));
    co_return pairs;
  } catch (const std::exception&) {
    co_return std::vector<routes::graph::Note>{};
  }
}

// A state that is already gone gives no rows, so nothing is logged. Once locked, it is kept for
// the import.
rt::Task<std::vector<core::Json>> to_notes(std::weak_ptr<AppState> weak, std::vector<routes::graph::Note> notes) {
  auto held = weak.lock();
  if (!held) co_return std::vector<core::Json>{};
  auto rows = co_await routes::graph::run_notes_imports(std::move(held), std::move(notes));
  co_return rows;
}

}  // namespace

rt::Task<void> import_group(Group group, std::shared_ptr<const tools::PdfEngine> engine, HandOff hand_off) {
  auto pairs = co_await read_on_pool(std::move(group), std::move(engine));
  if (pairs.empty()) co_return;
  auto rows = co_await hand_off(std::move(pairs));
  for (const auto& row : rows) {
    // Checked left to right, so "ok" is read only from an object that has it. A missing or
    // non-boolean "ok" counts as failure.
    const bool ok = row.is_object() && row.contains("ok") && row["ok"].is_boolean() && row["ok"].get<bool>();
    if (ok) continue;
    logging::warn(kLogTarget, "attachment import to My Notes did not complete",
                  {{"result", core::dump_compact(row).value_or("?")}});
  }
}

core::Json queue(const std::shared_ptr<AppState>& state, const store::SessionRecord& saved,
                 std::span<const chat::AttachmentPick> picks) {
  std::vector<Pick> marks;
  marks.reserve(picks.size());
  for (const auto& p : picks) marks.push_back(Pick{p.id, p.import_to_notes});
  auto attachments = state->attachments;
  const std::string session = saved.id;
  Plan plan = plan_imports(saved, marks, [&](const store::Attachment& a) { return attachments->files(session, a); });
  // The group task needs the core only for the hand-off: a stopping core
  // is not kept alive by its imports.
  std::weak_ptr<AppState> weak = state;
  HandOff hand_off = [weak](std::vector<routes::graph::Note> notes) { return to_notes(weak, std::move(notes)); };
  for (auto& group : plan.groups) {
    rt::spawn(state->executor, import_group(std::move(group), state->pdf, hand_off));
  }
  // A member of a local is not moved implicitly; without the move the reports would be copied.
  return std::move(plan.reports);
}

}  // namespace veltrani::api::attach_import
