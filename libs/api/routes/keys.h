// The API-key routes behind the settings screen:
//
//   GET    /api/keys        {"keys": [row, ...], "providers": [{"id", "envVar", "label"}]}
//   PUT    /api/keys/{id}   {"value": key} -> {"status": row}
//   DELETE /api/keys/{id}   {"status": row}
//
// A row says whether a key is available and where from, never the key:
// {"id", "info", "present", "masked" ({"last4", "length"} or null),
// "source" ("env", "file" or "none"), "shadowedByEnv"}. A non-empty
// environment variable of the key's name wins over the stored value.
// Characters are counted in Unicode scalar values; the custom endpoint's
// key shows its length only, and its binding record is never listed.
//
// Only "ANTHROPIC_API_KEY" is written here; a value is trimmed of Unicode
// white space and must then be one token of at least 12 characters. No key
// value reaches the log or a reply.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "api/routes/routes.h"
#include "core/json.h"

namespace veltrani::api {

class AppState;

namespace routes::keys {

// One provider whose key the settings screen offers to enter.
struct KeyedProvider {
  std::string_view id;       // the provider ("anthropic-api")
  std::string_view env_var;  // the key's name ("ANTHROPIC_API_KEY")
  std::string_view label;    // for people ("Anthropic")
};

// The keyed providers, in the order the screen lists them.
std::span<const KeyedProvider> keyed_providers();

// The row of one key name; a store that cannot be read counts as holding
// nothing. Reads the store and the environment afresh.
core::Json status_row(const AppState& state, std::string_view name, std::optional<std::string_view> label);

rt::Task<Reply> list(Call& call);
rt::Task<Reply> put(Call& call);
// The route of DELETE; `delete` is taken by the language.
rt::Task<Reply> delete_(Call& call);

}  // namespace routes::keys
}  // namespace veltrani::api
