/*
 * Serves the annotation routes: each handler copies what it needs out of the call into a job and
 * runs it through spawn_blocking. Create, update and remove go through change_session, which hands
 * a callback to the store's update and emits a record-changed event once that succeeds. The
 * callbacks check the whole request before they touch the record, using the shared field parsers
 * for text, color and anchor. The bookmark list takes a separate, read-only path that loads the
 * sessions one by one, then sorts what it gathered.
 */
#include "api/routes/annotations.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "api/routes/chats.h"
#include "api/state.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "store/session/store.h"

namespace veltrani::api {

namespace annotations {

namespace {

// A route's refusal inside a store change; store errors become the core's
// store-error answer.
struct Refusal {
  // Both constructors convert implicitly, so a callback can return an ApiError and a store failure
  // fits the same type; change_session then unwraps a single error kind for the reply.
  ApiError error;
  Refusal(ApiError e) : error(std::move(e)) {}                                  // NOLINT: implicit by design
  Refusal(const store::StoreError& e) : error(ApiError::from_store(e)) {}       // NOLINT
};

// The first member named `key` of an object; null otherwise.
const core::Json* field(const core::Json& object, std::string_view key) {
  // Anything but an object reads as having no members. An array sent as a create body therefore
  // ends as bad_kind rather than needing a check of its own.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

ApiError bad_anchor(std::string message) { return ApiError::coded(400, "bad_anchor", message); }

ApiError too_long(std::string_view key, std::size_t limit) {
  return ApiError::coded(400, "too_long", std::string(key) + " is longer than " + std::to_string(limit) + " characters");
}

std::expected<std::string, ApiError> anchor_text(const core::Json& anchor, std::string_view key) {
  const core::Json* value = field(anchor, key);
  const std::string name = "anchor." + std::string(key);
  // Absent and null both mean an empty text, so prefix and suffix are optional; whether an empty
  // quote is acceptable is decided later in parse_anchor.
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return std::unexpected(bad_anchor(name + " must be a string"));
  const auto& text = value->get_ref<const std::string&>();
  // The text is counted untrimmed, so surrounding spaces use up the limit: 4000 characters pass
  // and 4001 are refused.
  if (core::utf8::scalar_count(text) > kAnchorTextLimit) return std::unexpected(too_long(name, kAnchorTextLimit));
  return text;
}

std::expected<std::uint64_t, ApiError> anchor_position(const core::Json& anchor, std::string_view key) {
  const core::Json* value = field(anchor, key);
  // A missing position counts as 0, which makes a lone start of 3 fail the later order check,
  // since its end is then 0.
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative value may also be held as a signed integer, so the sign is tested before the
  // conversion; -1 would otherwise wrap to a huge position. A fraction such as 4.5 matches neither
  // integer test and is refused.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::unexpected(bad_anchor("anchor." + std::string(key) + " must be a non-negative integer"));
}

ApiError unknown_annotation() { return ApiError::coded(404, "not_found", "unknown annotation"); }

// The stored annotation's JSON after a change under the lock.
using Changed = std::expected<core::Json, Refusal>;

// Runs one change on a stored session and returns the JSON the callback produced. The callback
// refuses by returning an error, and then no event is emitted.
std::expected<core::Json, ApiError> change_session(AppState& state, const std::string& id,
                                                   const std::function<Changed(store::SessionRecord&)>& change) {
  // The loaded record is dropped; this call is here for its error, so a session that can't be
  // loaded is answered before the callback looks at the body. The change itself works on the
  // record that update passes in.
  if (auto loaded = chats::load_session(state, id); !loaded) return std::unexpected(std::move(loaded.error()));
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  // An empty result means update found no session, which can still happen if it was removed after
  // the load above.
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  // Emitted after update has returned successfully, so listeners are not told of a change that was
  // refused or failed to store.
  state.events.emit(AppEvent::record_changed(id));
  return std::move(**updated);
}

// Builds the annotation in a local and appends it as the last step, so every refusal returns with
// the record untouched. The order of the checks decides which error a body with several mistakes
// gets: kind, color, anchor, note, then label.
Changed create_in(store::SessionRecord& record, const core::Json& body) {
  store::Annotation a;
  const core::Json* kind = field(body, "kind");
  if (kind && *kind == "highlight") {
    a.kind = store::AnnotationKind::Highlight;
  } else if (kind && *kind == "bookmark") {
    a.kind = store::AnnotationKind::Bookmark;
  } else {
    return std::unexpected(ApiError::coded(400, "bad_kind", "kind must be \"highlight\" or \"bookmark\""));
  }
  const core::Json* color = field(body, "color");
  const bool bookmark = a.kind == store::AnnotationKind::Bookmark;
  if (bookmark) {
    // A bookmark may leave color out or send null; a.color is then left as constructed.
    if (color && !color->is_null()) {
      return std::unexpected(ApiError::coded(400, "bad_color", "a bookmark has no color (send null)"));
    }
  } else {
    // A missing color is passed on as JSON null, so it gets the same refusal as a wrong one.
    auto parsed = highlight_color(color ? *color : core::Json());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    a.color = *parsed;
  }
  const core::Json* anchor = field(body, "anchor");
  auto parsed_anchor = parse_anchor(record, bookmark, anchor ? *anchor : core::Json());
  if (!parsed_anchor) return std::unexpected(std::move(parsed_anchor.error()));
  a.anchor = std::move(*parsed_anchor);
  auto note = text_field(body, "note");
  if (!note) return std::unexpected(std::move(note.error()));
  auto label = text_field(body, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  a.note = std::move(*note);
  a.label = std::move(*label);
  // The id is minted after the checks on the body, and a failure here is a 500 because the request
  // itself was acceptable.
  auto minted = core::ids::mint_id("ann");
  if (!minted) return std::unexpected(ApiError::message(500, "id mint failed: " + minted.error().message()));
  a.id = std::move(*minted);
  a.created_at = core::timefmt::now_iso();
  record.annotations.push_back(std::move(a));
  // Read back from the vector because the local was moved from by the push.
  return record.annotations.back().to_value();
}

// Applies a partial edit: members that are absent stay as they are. An unknown annotation is
// answered before the body is looked at.
Changed update_in(store::SessionRecord& record, const std::string& aid, const core::Json& body) {
  auto it = std::ranges::find(record.annotations, aid, &store::Annotation::id);
  if (it == record.annotations.end()) return std::unexpected(unknown_annotation());
  if (!body.is_object()) return std::unexpected(ApiError::coded(400, "bad_field", "the body must be an object"));
  // The outer optional says whether the member was sent, the inner one holds its new value. With
  // {"note":null} the outer is set and the inner empty, which clears the note; with {} the outer
  // is empty and the note stays.
  std::optional<std::optional<std::string>> note, label;
  if (field(body, "note")) {
    auto read = text_field(body, "note");
    if (!read) return std::unexpected(std::move(read.error()));
    note = std::move(*read);
  }
  if (field(body, "label")) {
    auto read = text_field(body, "label");
    if (!read) return std::unexpected(std::move(read.error()));
    label = std::move(*read);
  }
  std::optional<store::HighlightColor> color;
  if (const core::Json* given = field(body, "color")) {
    // A highlight must keep a color, so null is refused for it, while a bookmark accepts null and
    // nothing else.
    if (it->kind == store::AnnotationKind::Highlight) {
      auto read = highlight_color(*given);
      if (!read) return std::unexpected(std::move(read.error()));
      color = *read;
    } else if (!given->is_null()) {
      return std::unexpected(ApiError::coded(400, "bad_color", "a bookmark has no color"));
    }
  }
  // Assignments start once every member has been read, so a good note sent with an overlong label
  // is not applied on its own.
  if (note) it->note = std::move(*note);
  if (label) it->label = std::move(*label);
  if (color) it->color = *color;
  return it->to_value();
}

Changed remove_in(store::SessionRecord& record, const std::string& aid) {
  // The count of erased entries tells a removal from an unknown id. The null returned on success
  // is a placeholder that the route drops for its empty 204.
  const auto removed = std::erase_if(record.annotations, [&](const store::Annotation& a) { return a.id == aid; });
  if (removed == 0) return std::unexpected(unknown_annotation());
  return core::Json();
}

}  // namespace

std::expected<std::optional<std::string>, ApiError> text_field(const core::Json& body, std::string_view key) {
  const core::Json* value = field(body, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    return std::unexpected(ApiError::coded(400, "bad_field", std::string(key) + " must be a string or null"));
  }
  // The view points into the JSON value, so it is copied into a string on return. Trimming comes
  // before counting: 500 characters between spaces still fit.
  const std::string_view trimmed = core::utf8::trim(value->get_ref<const std::string&>());
  if (core::utf8::scalar_count(trimmed) > kTextLimit) return std::unexpected(too_long(key, kTextLimit));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<store::HighlightColor, ApiError> highlight_color(const core::Json& value) {
  std::optional<store::HighlightColor> color;
  // A value that is not a string leaves the optional empty and shares the refusal for unknown
  // names.
  if (value.is_string()) color = store::HighlightColor::parse(value.get_ref<const std::string&>());
  if (!color) {
    return std::unexpected(
        ApiError::coded(400, "bad_color", "a highlight's color must be one of: key, exam, confusing"));
  }
  return *color;
}

std::expected<store::Anchor, ApiError> parse_anchor(const store::SessionRecord& record, bool quote_may_be_empty,
                                                    const core::Json& value) {
  if (!value.is_object()) return std::unexpected(bad_anchor("anchor must be an object"));
  store::Anchor anchor;
  const core::Json* message = field(value, "messageId");
  // The id is stored trimmed, so " m1 " becomes "m1". A missing or non-string id stays empty and
  // is answered as an unknown message.
  if (message && message->is_string()) anchor.message_id = core::utf8::trim(message->get_ref<const std::string&>());
  if (anchor.message_id.empty() || !record.has_message_id(anchor.message_id)) {
    return std::unexpected(
        ApiError::coded(400, "unknown_message", "anchor.messageId does not name a message in this session"));
  }
  const std::pair<std::string_view, std::string*> texts[] = {
      {"quote", &anchor.quote}, {"prefix", &anchor.prefix}, {"suffix", &anchor.suffix}};
  for (const auto& [key, out] : texts) {
    auto text = anchor_text(value, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  auto start = anchor_position(value, "start");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = anchor_position(value, "end");
  if (!end) return std::unexpected(std::move(end.error()));
  // Equal positions pass, including the 0 and 0 that result when both are left out.
  if (*end < *start) return std::unexpected(bad_anchor("anchor.start must not exceed anchor.end"));
  anchor.start = *start;
  anchor.end = *end;
  // The quote was not trimmed, so one made of spaces counts as non-empty.
  if (!quote_may_be_empty && anchor.quote.empty()) {
    return std::unexpected(bad_anchor("a highlight needs a non-empty anchor.quote"));
  }
  return anchor;
}

std::expected<core::Json, ApiError> bookmarks(const AppState& state) {
  // Failing to list the ids fails the whole request, whereas one session that does not load is
  // skipped below.
  auto ids = state.chats->list_ids();
  if (!ids) return std::unexpected(ApiError::from_store(ids.error()));
  struct Entry {
    std::string chat_id;
    std::string chat_title;
    store::Annotation annotation;
  };
  std::vector<Entry> entries;
  for (const auto& id : *ids) {
    auto outcome = state.chats->load(id);
    if (!outcome) continue;
    auto* record = outcome->loaded();
    if (record == nullptr) continue;
    for (auto& a : record->annotations) {
      // The annotation is moved out of the record, which is this iteration's own loaded result and
      // is not used for anything after the loop.
      if (a.kind == store::AnnotationKind::Bookmark) entries.push_back({id, record->title, std::move(a)});
    }
  }
  // Comparing with > gives descending order, and the two ids break ties so the order is fixed.
  // Times are compared as stored, so the newest-first order relies on them sharing one sortable
  // format.
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return std::tie(a.annotation.created_at, a.chat_id, a.annotation.id) >
           std::tie(b.annotation.created_at, b.chat_id, b.annotation.id);
  });
  core::Json list = core::Json::array();
  for (const auto& e : entries) {
    list.push_back(core::Json{{"chatId", e.chat_id}, {"chatTitle", e.chat_title}, {"annotation", e.annotation.to_value()}});
  }
  return core::Json{{"bookmarks", std::move(list)}};
}

}  // namespace annotations

namespace routes::annotations {

namespace a = api::annotations;

rt::Task<Reply> create(Call& call) {
  // The job owns its data: the captured id is copied to a string and the body moved out of the
  // call. The inner lambda may capture by reference because change_session runs it before
  // returning.
  auto job = [state = call.state, id = std::string(call.capture("id")), body = std::move(call.json)]() -> Reply {
    auto made = a::change_session(*state, id, [&](store::SessionRecord& r) { return a::create_in(r, body); });
    if (!made) return std::unexpected(std::move(made.error()));
    return json_response(201, *made);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> update(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id")), aid = std::string(call.capture("aid")),
              body = std::move(call.json)]() -> Reply {
    auto changed = a::change_session(*state, id, [&](store::SessionRecord& r) { return a::update_in(r, aid, body); });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return json_response(200, *changed);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> remove(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id")), aid = std::string(call.capture("aid"))]() -> Reply {
    auto removed = a::change_session(*state, id, [&](store::SessionRecord& r) { return a::remove_in(r, aid); });
    if (!removed) return std::unexpected(std::move(removed.error()));
    return http::server::Response::empty(204);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> bookmarks(Call& call) {
  auto job = [state = call.state]() -> Reply {
    auto listed = a::bookmarks(*state);
    if (!listed) return std::unexpected(std::move(listed.error()));
    return json_response(200, *listed);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace routes::annotations
}  // namespace veltrani::api
