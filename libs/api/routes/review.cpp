/*
 * Serves the review summary, the exams and the start of a review session. Each route takes what it
 * needs out of the call and runs a synchronous worker on a blocking thread. The summary and the
 * start load a live view of the knowledge map and set it against the stored review document, while
 * exams change through a callback whose refusal becomes the answer. An exam change is announced
 * only after its update succeeded. A new session is answered at once, and its first turn goes on
 * in the background.
 */
#include "api/routes/review.h"

#include <algorithm>
#include <functional>

#include "api/events.h"
#include "api/review/live.h"
#include "api/review/request.h"
#include "api/review/start.h"
#include "api/turns/execute.h"
#include "api/state.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "store/review/dates.h"
#include "store/review/zone.h"
#include "store/subjects/subject.h"

namespace veltrani::api::routes::review {

namespace rv = api::review;

namespace {

// 1.5 minutes an item, rounded up.
std::int64_t minutes_for(std::int64_t items) { return 3 * items - (3 * items) / 2; }

Reply summary_sync(AppState& state) {
  // One reading of the clock serves the sync, the counts and the open session, so they agree even
  // if midnight passes meanwhile.
  const std::int64_t now = rv::now_ms(state);
  auto live = rv::Live::load(state);
  if (!live) return std::unexpected(std::move(live.error()));
  auto doc = rv::sync(state, *live, now);
  if (!doc) return std::unexpected(std::move(doc.error()));

  const store::DayZone& zone = state.review->zone();
  // The zone is asked for the start of the next local day instead of adding 24 hours, because a
  // day on which the clocks change is shorter or longer.
  const std::int64_t tomorrow = store::local_day_start(zone, store::local_day(zone, now) + 1);
  std::int64_t due_count = 0, items = 0;
  // The loop walks the map and not the document, so an entry whose node has left the map is not
  // counted.
  for (const auto& node : live->view.nodes) {
    auto due = live->due(state, *doc, node, now);
    if (!due) continue;
    // The two counts overlap: what is due now is also due before tomorrow. At noon, nodes due
    // yesterday, at 18:00 today and at noon tomorrow give a due count of 1 and 2 items.
    if (*due <= now) ++due_count;
    if (*due < tomorrow) ++items;
  }

  // Pointers into the document, so it is sorted for display without being reordered itself; doc
  // has to outlive them.
  std::vector<const store::Exam*> exams;
  for (const auto& exam : doc->exams) exams.push_back(&exam);
  // Dates in the form YYYY-MM-DD sort correctly as text. Exams that share both date and creation
  // time keep the document's order.
  std::ranges::stable_sort(exams, [](const store::Exam* a, const store::Exam* b) {
    return std::tie(a->date, a->created_at) < std::tie(b->date, b->created_at);
  });
  core::Json listed = core::Json::array();
  for (const auto* exam : exams) listed.push_back(exam->to_value());

  // Stays JSON null when no session is open, so the member is present in the answer either way.
  core::Json open = nullptr;
  if (auto found = rv::open_session(state, *doc, *live, now)) open = core::Json{{"chatId", found->chat_id}};

  core::Json answer = core::Json::object();
  answer["dueCount"] = due_count;
  // Three items give 9 - 9 / 2 = 5 minutes: the division drops the half of 4.5 before it is
  // subtracted, and that rounds the result up.
  answer["today"] = core::Json{{"items", items}, {"minutes", minutes_for(items)}};
  answer["exams"] = std::move(listed);
  answer["openSession"] = std::move(open);
  return json_response(200, answer);
}

// The scope lists of a valid exam request; the first refusal otherwise.
std::expected<store::ExamScope, ApiError> read_scope(const core::Json& body) {
  const core::Json* scope = rv::member(body, "scope");
  if (scope != nullptr && !scope->is_null() && !scope->is_object()) {
    return std::unexpected(ApiError::message(400, "scope must be an object"));
  }
  // An absent or null scope reads as an empty object and so ends in empty_scope, not in a type
  // error. It is a named local because the reference below may bind to it.
  const core::Json empty = core::Json::object();
  const core::Json& object = scope != nullptr && scope->is_object() ? *scope : empty;
  auto disciplines = rv::trimmed_list(rv::member(object, "disciplines"), "disciplines");
  if (!disciplines) return std::unexpected(std::move(disciplines.error()));
  // The shape of both lists is checked before the names in the first one, so an unknown discipline
  // next to a malformed chatIds is reported as the malformed list.
  auto chats = rv::trimmed_list(rv::member(object, "chatIds"), "chatIds");
  if (!chats) return std::unexpected(std::move(chats.error()));
  for (const auto& d : *disciplines) {
    // Disciplines must come from a known set; chat ids are taken as given here.
    if (!store::subject::is_known_discipline(d)) {
      return std::unexpected(
          ApiError::coded(400, "unknown_discipline", core::utf8::debug_quoted(d) + " is not a known discipline"));
    }
  }
  if (disciplines->empty() && chats->empty()) {
    return std::unexpected(ApiError::coded(400, "empty_scope", "pick at least one discipline or session"));
  }
  return store::ExamScope{std::move(*disciplines), std::move(*chats)};
}

Reply create_exam_sync(AppState& state, const core::Json& body) {
  const core::Json* name = rv::member(body, "name");
  // A name that is absent or not a string becomes empty and is refused like a blank one.
  std::string trimmed = name != nullptr && name->is_string()
                            ? std::string(core::utf8::trim(name->get_ref<const std::string&>()))
                            : std::string();
  if (trimmed.empty()) return std::unexpected(ApiError::coded(400, "bad_name", "the exam needs a name"));
  const std::int64_t now = rv::now_ms(state);
  const core::Json* date_value = rv::member(body, "date");
  // A number such as 20250601 becomes an empty text, which then fails to parse like any other bad
  // date.
  std::string date = date_value != nullptr && date_value->is_string() ? date_value->get<std::string>() : std::string();
  auto day = store::review::parse_date(date);
  if (!day) return std::unexpected(ApiError::coded(400, "bad_date", "date must be a calendar date, YYYY-MM-DD"));
  // Whole local days are compared, not instants, so an exam dated today is accepted until local
  // midnight.
  if (*day < store::local_day(state.review->zone(), now)) {
    return std::unexpected(ApiError::coded(400, "bad_date", "the exam date is in the past"));
  }
  auto scope = read_scope(body);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto id = rv::mint("exam");
  if (!id) return std::unexpected(std::move(id.error()));

  store::Exam exam{std::move(*id), std::move(trimmed), std::move(date), std::move(*scope),
                   store::review::iso(now)};
  // The callback copies the exam rather than moving it, because the answer below still needs it.
  auto append = [&](store::ReviewDoc& doc) -> std::expected<void, rv::Refusal> {
    doc.exams.push_back(exam);
    return {};
  };
  auto updated = state.review->update(append);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  state.events.emit(AppEvent::review_changed());
  return json_response(200, exam.to_value());
}

Reply delete_exam_sync(AppState& state, const std::string& id) {
  auto remove = [&](store::ReviewDoc& doc) -> std::expected<void, rv::Refusal> {
    // Erasing nothing is a refusal, so deleting an unknown id ends in the 404 with no write and no
    // event.
    if (std::erase_if(doc.exams, [&](const store::Exam& e) { return e.id == id; }) == 0) {
      return std::unexpected(ApiError::coded(404, "not_found", "unknown exam"));
    }
    return {};
  };
  auto updated = state.review->update(remove);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  state.events.emit(AppEvent::review_changed());
  return http::server::Response::empty(204);
}

// The exam a start names: none for absent or null, the trimmed text, or 400.
std::expected<std::optional<std::string>, ApiError> exam_id_of(const core::Json& body) {
  const core::Json* value = rv::member(body, "examId");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    std::string id(core::utf8::trim(value->get_ref<const std::string&>()));
    // Blank text falls through to the 400; it does not count as an exam left out.
    if (!id.empty()) return id;
  }
  return std::unexpected(ApiError::message(400, "examId must be a string when given"));
}

std::expected<rv::Started, ApiError> start_sync(AppState& state, const std::optional<std::string>& exam_id) {
  const std::int64_t now = rv::now_ms(state);
  auto live = rv::Live::load(state);
  if (!live) return std::unexpected(std::move(live.error()));
  auto started = rv::start(state, *live, exam_id, now);
  // The event follows the write and not the kind of result, so handing back an open session
  // without a write stays silent.
  if (started && started->wrote) state.events.emit(AppEvent::review_changed());
  return started;
}

core::Json started_answer(const std::string& chat_id, const std::vector<std::string>& items) {
  return core::Json{{"chatId", chat_id}, {"items", items}};
}

// Nobody awaits the first turn: the start is answered as soon as it runs.
rt::Task<void> run_first_turn(std::shared_ptr<AppState> state, std::shared_ptr<TurnStart> start) {
  // Both pointers were taken by value, so the coroutine's frame keeps the state and the start
  // alive after the request is over.
  co_await execute_turn_supervised(std::move(state), std::move(start));
}

}  // namespace

rt::Task<Reply> start_session(Call& call) {
  auto state = call.state;
  // The raw body is parsed here because an empty one is a valid start without an exam.
  auto body = rv::parse_body(call.raw_body());
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto exam_id = exam_id_of(*body);
  if (!exam_id) co_return std::unexpected(std::move(exam_id.error()));

  auto job = [state, exam_id = std::move(*exam_id)] { return start_sync(*state, exam_id); };
  auto started = co_await rt::spawn_blocking(std::move(job));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A session that is already open is only named again: no turn is registered and no chats event
  // goes out.
  if (auto* open = std::get_if<rv::OpenReview>(&started->value)) {
    co_return json_response(200, started_answer(open->chat_id, open->node_ids));
  }
  auto& fresh = std::get<rv::Started::New>(started->value);
  // The handle is claimed before the event and the spawn, so a session that already has a running
  // turn gets the 409 and no second turn.
  auto handle = state->turns.try_register(fresh.record.id);
  if (!handle) {
    co_return std::unexpected(ApiError::coded(409, "turn_in_flight", "a turn is already running for this session"));
  }
  state->events.emit(AppEvent::chats_changed());
  // Built before the record is moved into the turn below, since it reads the record's id.
  core::Json answer = started_answer(fresh.record.id, fresh.picked);
  auto turn = std::make_shared<TurnStart>();
  turn->prepared = std::move(fresh.prepared);
  turn->record = std::move(fresh.record);
  turn->handle = std::move(handle);
  rt::spawn(state->executor, run_first_turn(state, std::move(turn)));
  co_return json_response(200, answer);
}

rt::Task<Reply> summary(Call& call) {
  auto state = call.state;
  // The job holds its own reference to the state, and so do the two below.
  auto job = [state] { return summary_sync(*state); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> create_exam(Call& call) {
  auto state = call.state;
  // The body is moved out of the call, so call.json must not be read after this line.
  auto job = [state, body = std::move(call.json)] { return create_exam_sync(*state, body); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> delete_exam(Call& call) {
  auto state = call.state;
  auto job = [state, id = std::string(call.capture("id"))] { return delete_exam_sync(*state, id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::review
