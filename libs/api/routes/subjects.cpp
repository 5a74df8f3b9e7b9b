#include "api/routes/subjects.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/routes/chats.h"
#include "api/state.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "store/session/store.h"
#include "store/subjects/subject.h"

namespace veltrani::api::routes::subjects {

namespace {

// The first member named `key` of an object body; null otherwise.
const core::Json* field(const core::Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool given(const core::Json* value) { return value != nullptr && !value->is_null(); }

std::string catalogue_ids() {
  std::string out;
  for (const auto& row : store::subject::catalogue()) {
    if (!out.empty()) out += ", ";
    out += row.id;
  }
  return out;
}

std::string compact_text(const core::Json& value) {
  auto text = core::dump_compact(value);
  return text ? std::move(*text) : std::string();
}

// The checks that need no book list, in their order.
struct Choice {
  std::string discipline;
  std::optional<store::SubjectKind> kind;
  std::optional<std::string> book;
};

std::expected<Choice, ApiError> read_choice(const core::Json& body) {
  Choice choice;
  const core::Json* discipline = field(body, "discipline");
  if (discipline && discipline->is_string()) {
    choice.discipline = std::string(core::utf8::trim(discipline->get_ref<const std::string&>()));
  }
  if (!store::subject::is_known_discipline(choice.discipline)) {
    return std::unexpected(ApiError::coded(400, "unknown_discipline",
                                           "unknown discipline " + core::utf8::debug_quoted(choice.discipline) +
                                               "; supported: " + catalogue_ids()));
  }
  if (const core::Json* kind = field(body, "kind"); given(kind)) {
    std::optional<store::SubjectKind> parsed;
    if (kind->is_string()) parsed = store::subject::parse_kind(core::utf8::trim(kind->get_ref<const std::string&>()));
    if (!parsed) {
      return std::unexpected(ApiError::coded(
          400, "unknown_kind", "unknown kind " + compact_text(*kind) + "; supported: course, general"));
    }
    choice.kind = parsed;
  }
  if (const core::Json* book = field(body, "book"); given(book)) {
    choice.book = book->is_string() ? std::string(core::utf8::trim(book->get_ref<const std::string&>())) : std::string();
  }
  return choice;
}

Reply write_subject(AppState& state, const std::string& id, const Choice& choice) {
  auto change = [&](store::SessionRecord& record) -> std::expected<store::Subject, store::StoreError> {
    store::Subject subject;
    subject.discipline = choice.discipline;
    subject.book = choice.book;
    subject.kind = choice.kind ? *choice.kind : record.subject ? record.subject->kind : store::SubjectKind::Course;
    subject.source = store::SubjectSource::User;
    record.subject = subject;
    return subject;
  };
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(ApiError::from_store(updated.error()));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  state.events.emit(AppEvent::chats_changed());
  state.events.emit(AppEvent::record_changed(id));
  return json_response(200, core::Json{{"subject", (*updated)->to_value()}});
}

}  // namespace

rt::Task<Reply> list(Call& call) {
  core::Json disciplines = core::Json::array();
  for (const auto& row : store::subject::catalogue()) {
    disciplines.push_back(core::Json{{"id", std::string(row.id)},
                                     {"label", std::string(row.label)},
                                     {"family", std::string(store::subject::family_name(row.family))}});
  }
  core::Json out = {{"disciplines", std::move(disciplines)}, {"books", core::Json::array()}};
  auto fetch = call.state->subjects->books(tool_fetch(call.state->agent_hooks.openstax));
  auto listed = co_await std::move(fetch);
  if (listed) {
    for (const auto& book : *listed) out["books"].push_back(core::Json{{"id", book.id}, {"title", book.title}});
  } else {
    out["booksError"] = listed.error();
  }
  co_return json_response(200, out);
}

rt::Task<Reply> put_subject(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto load = [state, id] { return api::chats::load_session(*state, id); };
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  auto choice = read_choice(call.json);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  if (choice->book) {
    auto fetch = state->subjects->books(tool_fetch(state->agent_hooks.openstax));
    auto listed = co_await std::move(fetch);
    if (!listed) co_return std::unexpected(ApiError::coded(503, "books_unavailable", listed.error()));
    const bool known = std::ranges::any_of(*listed, [&](const BookEntry& e) { return e.id == *choice->book; });
    if (!known) {
      co_return std::unexpected(ApiError::coded(
          400, "unknown_book", "unknown OpenStax book " + core::utf8::debug_quoted(*choice->book) + " \u2014 pick one from the list"));
    }
  }
  auto write = [state, id, chosen = std::move(*choice)] { return write_subject(*state, id, chosen); };
  co_return co_await rt::spawn_blocking(std::move(write));
}

}  // namespace veltrani::api::routes::subjects
