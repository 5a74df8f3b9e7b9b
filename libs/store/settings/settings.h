// The learner's settings: one JSON object in "settings.json" of the data
// folder. Reading never fails and never stops the program: a missing,
// unreadable, corrupt or non-object file reads as absent, which resolves to
// the defaults (resolved.h). Every read and every write passes through
// `sanitize`, which rebuilds the object by fixed rules: known members keep
// their place when their value passes, wrong values are dropped (or clamped
// or raised to a floor), and members this version does not know are carried
// unchanged after the known ones. Nothing is cached: each caller loads again.
//
// Top level, in order: "version", "models", "agent", "appearance", "graph",
// "compaction", "customProvider", then unknown members; "chat" is always
// dropped. A written file always holds "version": 1.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "store/errors/store_error.h"

namespace veltrani::store::settings {

// The sanitised settings object, or absent. Never fails.
std::optional<core::Json> load(const std::filesystem::path& path);

// A new object rebuilt by the rules above; a value that is not an object
// gives an empty object.
core::Json sanitize(const core::Json& value);

// Sanitises, sets "version" to 1 (in place when present, else last) and
// replaces the file atomically, with ordinary permissions. Returns the
// object as written.
std::expected<core::Json, StoreError> save(const std::filesystem::path& path, const core::Json& settings);

// Replaces one top-level section whole and saves; the rest of the stored
// object is kept (a corrupt or non-object file counts as empty). An unknown
// section name fails with StoreError::Other before anything is read or
// written. The write checks (write_checks.h) are the caller's to run first.
// Section writes within this process are serialised, so two at once cannot
// undo each other. Returns the whole object as written.
std::expected<core::Json, StoreError> put_section(const std::filesystem::path& path, std::string_view section,
                                            core::Json value);

// The six section names, in file order.
inline constexpr std::string_view kSections[] = {"models",     "agent",      "appearance",
                                                 "graph",      "compaction", "customProvider"};

// Building blocks of `sanitize`. The take_* functions copy `src`'s member
// `key` into `out` when it passes: a boolean; any string; null or a colour.
void take_bool(core::Json& out, const core::Json& src, std::string_view key);
void take_string(core::Json& out, const core::Json& src, std::string_view key);
void take_color(core::Json& out, const core::Json& src, std::string_view key);
// A model slot {"model", "thinkingLevel", unknown...}, kept even when empty;
// none when the value is not an object.
std::optional<core::Json> sanitize_slot(const core::Json& value);
// {"provider", "id"} when both are strings; none otherwise.
std::optional<core::Json> sanitize_model_ref(const core::Json& value);
// Appends, in `src`'s order, each member whose key is neither in `known`
// nor already in `out`.
void preserve_unknown(core::Json& out, const core::Json& src, std::initializer_list<std::string_view> known);

// "#" and exactly 3 or 6 hex digits.
bool is_color(std::string_view text);

}  // namespace veltrani::store::settings
