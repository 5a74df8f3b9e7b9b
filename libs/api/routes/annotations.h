// Highlights and bookmarks on a session's messages, and the list of every
// bookmark across sessions.
//
//   POST   /api/chats/{id}/annotations        201 the new annotation
//   PATCH  /api/chats/{id}/annotations/{aid}  200 the changed annotation
//   DELETE /api/chats/{id}/annotations/{aid}  204
//   GET    /api/bookmarks                     {"bookmarks": [{"chatId",
//                                             "chatTitle", "annotation"}]}
//
// Every change is one load, check and save under the session store's lock,
// so a refused body changes nothing; "record-changed" follows each change.
// Lengths count Unicode scalar values; notes and labels are trimmed of
// Unicode white space before they are counted, anchor texts never are.
// Bookmarks are listed newest first (createdAt, then session id, then
// annotation id, all descending), read without the lock.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "store/session/annotations.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace annotations {

inline constexpr std::size_t kTextLimit = 500;
inline constexpr std::size_t kAnchorTextLimit = 4000;

// A note or label: none when absent, null or blank; the trimmed text.
std::expected<std::optional<std::string>, ApiError> text_field(const core::Json& body, std::string_view key);
// Exactly "key", "exam" or "confusing".
std::expected<store::HighlightColor, ApiError> highlight_color(const core::Json& value);
// An anchor on a message of `record`; an empty quote only when allowed.
std::expected<store::Anchor, ApiError> parse_anchor(const store::SessionRecord& record, bool quote_may_be_empty,
                                                    const core::Json& value);

// {"bookmarks": [...]} over every stored session; sessions that do not load
// are left out. File work: call it off the event loop.
std::expected<core::Json, ApiError> bookmarks(const AppState& state);

}  // namespace annotations

namespace routes::annotations {

rt::Task<Reply> create(Call& call);
rt::Task<Reply> update(Call& call);
rt::Task<Reply> remove(Call& call);
rt::Task<Reply> bookmarks(Call& call);

}  // namespace routes::annotations
}  // namespace veltrani::api
