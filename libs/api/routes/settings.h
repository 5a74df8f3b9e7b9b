// The settings routes behind the settings screen:
//
//   GET /api/settings              {"settings": the sanitised document, or null}
//   PUT /api/settings/{section}    {"settings": the whole document as saved}
//
// A PUT replaces one of "models", "agent", "appearance", "graph" and
// "compaction" whole ("customProvider" has routes of its own) after the
// checks below, which stop at the first failure, each a 400 with a fixed
// sentence; an unknown section is 404. A models write may name only a model
// the live catalog offers now, unless the slot keeps the very model it
// stored, and its thinking levels are brought to what the model supports.
// Every successful write announces "settings-changed" once; a refused or
// failed one announces nothing and leaves the file as it was.
//
// Nothing is kept between requests: every call reads the file (and the
// catalog) afresh, on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "engine/model.h"

namespace veltrani::api {

class AppState;

namespace routes::settings {

// A slot's thinking level to be replaced before the write.
struct LevelCorrection {
  std::string slot;  // "strong", "cheap" or "vision"
  engine::ThinkingLevel level;

  friend bool operator==(const LevelCorrection&, const LevelCorrection&) = default;
};

// Each returns the first failure it meets, always with status 400.
std::expected<void, ApiError> validate_agent(const core::Json& body);
// Against the state's live catalog and stored settings; appends the level
// corrections of the slots it passes to `corrections`.
std::expected<void, ApiError> validate_models(const AppState& state, const core::Json& body,
                                              std::vector<LevelCorrection>& corrections);
std::expected<void, ApiError> validate_appearance(const core::Json& body);

rt::Task<Reply> read(Call& call);
rt::Task<Reply> put_section(Call& call);

}  // namespace routes::settings
}  // namespace veltrani::api
