// Model slots: which provider, model and thinking level runs a background
// role or a session's tutoring conversation, and whether it may run.
//
// A role's chain is its pin in "agent"."models" (pinnable roles only),
// then its tier's slot, then, with "studentFallback" on, the strong slot.
// The first link with a model wins; the thinking level is the first one
// given on the links up to and including the winner, so a pin that names
// only a level lends it to the tier's model. Admission then asks the
// provider: the credential must be present, the engine must build, and a
// role that reads images must not get a blind stand-in from the strong
// slot. Missing or malformed settings are empty links, never errors.
// Pure over a settings snapshot; safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/refusal.h"
#include "agents/slot.h"
#include "core/json.h"
#include "engine/engine.h"
#include "store/session/record.h"
#include "store/settings/resolved.h"

namespace veltrani::agents {
class EngineProvider;
}

namespace veltrani::agents::slots {

// A background role; the first five can be pinned in the settings.
enum class Role : std::uint8_t {
  Researcher,
  DemoBuilder,
  Extractor,
  Auditor,
  VisualMaker,
  PdfReader,
  Titler,
  SubjectInferrer,
};

// "researcher", "demoBuilder", "extractor", "auditor", "visualMaker"; none
// for the roles without a pin.
std::optional<std::string_view> pin_key(Role role);
// Cheap for every role but the visual maker and the PDF reader (vision).
Slot tier(Role role);
// The visual maker and the PDF reader.
bool needs_vision(Role role);
// "research", "demo", "visual", "pdf" to their roles; none otherwise.
std::optional<Role> role_for_job_kind(std::string_view kind);

struct ModelRef {
  std::string provider;  // "anthropic-api", "openai-compat", ...
  std::string id;

  // "{provider}:{id}", the form usage and compaction records keep.
  std::string stamp() const;
  bool operator==(const ModelRef&) const = default;
};

// One candidate of a chain; it may carry a thinking level without a model.
struct ChainLink {
  std::optional<ModelRef> model;
  std::optional<engine::ThinkingLevel> thinking;
  bool operator==(const ChainLink&) const = default;
};

// The resolved choice and the slot it came from.
struct ModelSpec {
  ModelRef model;
  Slot slot = Slot::Strong;
  std::optional<engine::ThinkingLevel> thinking;
  bool operator==(const ModelSpec&) const = default;
};

using EngineHandle = std::shared_ptr<engine::Engine>;

// A slot value {"model": {"provider", "id"}, "thinkingLevel"}: a model when
// both texts are non-blank (trimmed), a level when "thinkingLevel" names
// one. Anything that is not an object is an empty link.
ChainLink link_from_value(const std::optional<core::Json>& value);

std::expected<ModelSpec, Refusal> resolve_role(const store::ResolvedSettings& settings, Role role);

// The session's own model (as stored) wins over the strong slot; its
// thinking level is used when set, else the strong slot's only when the
// session has no model of its own. Admitting it is the caller's.
std::expected<ModelSpec, Refusal> resolve_conversation(const store::ResolvedSettings& settings,
                                                       const std::optional<store::SessionModelSettings>& session);

// `tier` is the one refusals name; the image check applies only when
// `needs_vision` and the model did not come from a vision link.
std::expected<EngineHandle, Refusal> admit_spec(const EngineProvider& provider, const ModelSpec& spec, Slot tier,
                                                bool needs_vision);

std::expected<EngineHandle, Refusal> admit_role(const EngineProvider& provider,
                                                const store::ResolvedSettings& settings, Role role);

}  // namespace veltrani::agents::slots
