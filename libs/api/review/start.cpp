/*
 * Runs a review start as one change to the review document. start() seeds the document, returns a
 * still open session if it finds one, and otherwise passes due_candidates' result through the
 * picker to build_record. The session file is saved before the document names it, so a failed
 * document update has to be undone by removing that file. The caller learns from `wrote` whether
 * the document changed, since no event is emitted here.
 */
#include "api/review/start.h"

#include <limits>

#include "api/state.h"
#include "api/review/request.h"
#include "logging/log.h"
#include "store/review/dates.h"
#include "store/review/saturate.h"
#include "store/review/seed.h"

namespace veltrani::api::review {

namespace {

constexpr std::string_view kTarget = "veltrani::review";

}  // namespace

std::vector<store::Candidate> due_candidates(const AppState& state, const Live& live, const store::ReviewDoc& doc,
                                             const store::Exam* exam, std::int64_t now) {
  std::vector<store::Candidate> out;
  for (const auto& node : live.view.nodes) {
    if (exam != nullptr) {
      std::optional<std::string_view> discipline;
      if (node.discipline) discipline = *node.discipline;
      // Scope is tested before the due time, so nodes outside the exam never become candidates.
      if (!exam->scope.contains(discipline, node_chats(node))) continue;
    }
    auto due = live.due(state, doc, node, now);
    // Untracked nodes are skipped, while one due at exactly `now` counts as due, with 0 ms
    // overdue.
    if (!due || *due > now) continue;
    store::Candidate c;
    c.id = node.id;
    c.discipline = node.discipline;
    // Never negative after the check above: now 5000 and due 2000 give 3000.
    c.overdue_ms = store::detail::sat_sub(now, *due);
    // A node with no recorded depth or marks is still a candidate; it keeps the default level or
    // exam flag.
    if (auto it = live.view.depth.find(node.id); it != live.view.depth.end()) c.level = it->second;
    if (auto it = live.marks.find(node.id); it != live.marks.end()) c.exam_marked = it->second.exam != 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<store::SessionRecord, ApiError> build_record(const AppState& state, const std::vector<std::string>& picked,
                                                           const store::Exam* exam, std::int64_t now) {
  auto id = mint("chat");
  if (!id) return std::unexpected(std::move(id.error()));
  // This one string stamps the record, the rider and the message, so the three times agree
  // exactly.
  const std::string started = store::review::iso(now);
  const std::string label = store::review::short_date(state.review->zone(), now);
  std::string title = exam != nullptr ? "Review \u2014 " + exam->name + " \u2014 " + label : "Review \u2014 " + label;
  auto record = store::SessionRecord::create(std::move(*id), std::move(title), started);
  record.kind = "practice";

  // A strong slot that is absent, not an object, unreadable or without a model is no error here:
  // the record keeps its default settings, and start() puts those through admission.
  const auto strong = state.resolved_settings().strong_slot;
  if (strong && strong->is_object()) {
    auto settings = store::SessionModelSettings::from_json(*strong);
    if (settings && settings->model) record.settings = std::move(*settings);
  }

  store::ReviewRider rider;
  rider.node_ids = picked;
  if (exam != nullptr) rider.exam_id = exam->id;
  rider.started_at = started;
  record.review = std::move(rider);

  // Nothing has been saved yet, so a failed mint can simply return.
  auto message_id = mint("msg");
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  store::UserMessage message;
  message.id = std::move(*message_id);
  message.content = "Start my review";
  message.timestamp = started;
  record.messages.emplace_back(std::move(message));
  return record;
}

std::expected<Started, ApiError> start(AppState& state, const Live& live, const std::optional<std::string>& exam_id,
                                       std::int64_t now) {
  const auto seeds = live.seed_nodes();
  // Lives outside the lambda so that the failure path after update() can tell whether a session
  // file was written.
  std::optional<std::string> saved;  // the new session, once its file is written
  auto change = [&](store::ReviewDoc& doc) -> std::expected<Started, Refusal> {
    store::review::seed(doc, seeds, now, state.review->zone());
    // Comes before the exam lookup, so an open session is returned whatever exam was asked for,
    // even an unknown one.
    if (auto open = open_session(state, doc, live, now)) return Started{std::move(*open)};

    // Points into doc.exams, so that list must stay untouched until the record is built.
    const store::Exam* exam = nullptr;
    if (exam_id) {
      for (const auto& e : doc.exams) {
        if (e.id == *exam_id) {
          exam = &e;
          break;
        }
      }
      if (exam == nullptr) return std::unexpected(ApiError::coded(404, "not_found", "unknown exam"));
    }
    std::vector<store::ArrowIds> arrows;
    arrows.reserve(live.view.arrows.size());
    for (const auto& a : live.view.arrows) arrows.emplace_back(a.from, a.to);
    auto picked = store::review::pick(due_candidates(state, live, doc, exam, now), arrows, kPickLimit);
    if (picked.empty()) return std::unexpected(ApiError::coded(409, "nothing_due", "nothing is due for review right now"));

    auto record = build_record(state, picked, exam, now);
    if (!record) return std::unexpected(std::move(record.error()));
    // Admission precedes the save, so a refused model leaves no session file behind.
    auto prepared = admit_strong(state, record->settings, EnginePurpose::Conversation);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (auto written = state.chats->save(*record); !written) return std::unexpected(written.error());
    // Set only once the save has succeeded, and copied from the record before the record is moved
    // into the result below.
    saved = record->id;
    doc.open_session = store::OpenSession{record->id, store::review::iso(now)};
    return Started{Started::New{std::move(*prepared), std::move(*record), std::move(picked)}};
  };

  auto updated = state.review->update(change);
  if (!updated) {
    // A set `saved` here means the file exists but the document update failed. If removal fails
    // too, that is only logged, and the caller still gets the update's own error.
    if (saved) {
      if (auto removed = state.chats->remove(*saved); !removed) {
        logging::warn(kTarget, "could not remove the review session whose start failed",
                      {{"chat", *saved}, {"error", removed.error().message()}});
      }
    }
    return std::unexpected(std::move(updated.error().error));
  }
  Started out = std::move(updated->value);
  // Only the finished update knows whether the document changed, so the lambda cannot fill this
  // in. It can be true even when an open session was returned, because seeding ran first.
  out.wrote = updated->changed;
  return out;
}

}  // namespace veltrani::api::review
