/*
 * Picks a model from a settings snapshot and then asks the provider for an engine. `admit_role`
 * runs the two halves in order: `resolve_role` turns settings into a ModelSpec, and `admit_spec`
 * checks the credential, builds the engine and checks image support. `resolve_conversation` is the
 * counterpart of the first half for tutoring sessions and stops at the spec. Each failure travels
 * back as a Refusal in the `unexpected` side, so callers see one error type for both halves.
 */
#include "agents/slots.h"

#include <array>

#include "agents/engine_provider.h"
#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::agents::slots {
namespace {

constexpr std::string_view kLog = "veltrani_agents::slots";

std::optional<std::string> non_blank_text(const core::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = core::utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<engine::ThinkingLevel> level_from(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto level = engine::thinking_level_from_json(value);
  return level ? std::optional(*level) : std::nullopt;
}

// Returns a copy, so the result stays valid after `object` is gone. A non-object and an absent key
// look the same to the caller.
std::optional<core::Json> member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : std::optional(*it);
}

// Strong leaves the switch and returns at the end. With no default label, a compiler that checks
// enum switches can point out a newly added Slot here and in `slot_name`.
const std::optional<core::Json>& slot_value(const store::ResolvedSettings& settings, Slot slot) {
  switch (slot) {
    case Slot::Cheap: return settings.cheap_slot;
    case Slot::Vision: return settings.vision_slot;
    case Slot::Strong: break;
  }
  return settings.strong_slot;
}

}  // namespace

std::string_view slot_name(Slot slot) {
  switch (slot) {
    case Slot::Cheap: return "cheap";
    case Slot::Vision: return "vision";
    case Slot::Strong: break;
  }
  return "strong";
}

std::optional<std::string_view> pin_key(Role role) {
  switch (role) {
    case Role::Researcher: return "researcher";
    case Role::DemoBuilder: return "demoBuilder";
    case Role::Extractor: return "extractor";
    case Role::Auditor: return "auditor";
    case Role::VisualMaker: return "visualMaker";
    case Role::PdfReader:
    case Role::Titler:
    case Role::SubjectInferrer: break;
  }
  return std::nullopt;
}

// Derived from `needs_vision`, so the tier and the image check in `admit_role` cannot drift apart
// for a role.
Slot tier(Role role) { return needs_vision(role) ? Slot::Vision : Slot::Cheap; }

bool needs_vision(Role role) { return role == Role::VisualMaker || role == Role::PdfReader; }

std::optional<Role> role_for_job_kind(std::string_view kind) {
  if (kind == "research") return Role::Researcher;
  if (kind == "demo") return Role::DemoBuilder;
  if (kind == "visual") return Role::VisualMaker;
  if (kind == "pdf") return Role::PdfReader;
  return std::nullopt;
}

std::string ModelRef::stamp() const { return provider + ":" + id; }

ChainLink link_from_value(const std::optional<core::Json>& value) {
  ChainLink link;
  if (!value || !value->is_object()) return link;
  // Model and level are read independently. A provider without an id drops the whole model, but
  // the level on the same object survives.
  if (const auto model = member(*value, "model"); model && model->is_object()) {
    auto provider = non_blank_text(*model, "provider");
    auto id = non_blank_text(*model, "id");
    if (provider && id) link.model = ModelRef{std::move(*provider), std::move(*id)};
  }
  if (const auto level = member(*value, "thinkingLevel")) link.thinking = level_from(*level);
  return link;
}

std::expected<ModelSpec, Refusal> resolve_role(const store::ResolvedSettings& settings, Role role) {
  const Slot role_tier = tier(role);
  struct Tagged {
    ChainLink link;
    Slot slot;
  };
  std::vector<Tagged> chain;
  // A pin is tagged with the role's own tier, not with a slot of its own. A model pinned for
  // VisualMaker therefore counts as a vision choice and skips the image check in `admit_spec`.
  if (const auto key = pin_key(role)) chain.push_back({link_from_value(member(settings.agent_models, *key)), role_tier});
  chain.push_back({link_from_value(slot_value(settings, role_tier)), role_tier});
  if (settings.student_fallback) chain.push_back({link_from_value(settings.strong_slot), Slot::Strong});

  std::optional<engine::ThinkingLevel> thinking;
  for (auto& [link, slot] : chain) {
    // The level is taken before the model test, so the winning link's own level still counts and
    // later ones do not. With a pin of level high only, vision "eyes" and strong "big" at max, the
    // result is "eyes" at high.
    if (!thinking) thinking = link.thinking;
    if (link.model) return ModelSpec{std::move(*link.model), slot, thinking};
  }
  // Names the last link tried: with the fallback on, filling the strong slot alone would be enough
  // for any role.
  return std::unexpected(
      Refusal{Refusal::ModelsNotConfigured{{settings.student_fallback ? Slot::Strong : role_tier}}});
}

std::expected<ModelSpec, Refusal> resolve_conversation(const store::ResolvedSettings& settings,
                                                       const std::optional<store::SessionModelSettings>& session) {
  std::optional<ModelRef> own_model;
  std::optional<engine::ThinkingLevel> own_level;
  if (session) {
    // Copied as stored, without the trimming and blank check that `link_from_value` applies to
    // settings.
    if (session->model) own_model = ModelRef{session->model->provider, session->model->id};
    // Wrapped in Json to share `level_from` with the settings. Text that names no level becomes
    // empty, which below means the same as no session level.
    if (session->thinking_level) own_level = level_from(core::Json(*session->thinking_level));
  }
  if (own_model) return ModelSpec{std::move(*own_model), Slot::Strong, own_level};
  auto strong = link_from_value(settings.strong_slot);
  if (!strong.model) return std::unexpected(Refusal{Refusal::ModelsNotConfigured{{Slot::Strong}}});
  return ModelSpec{std::move(*strong.model), Slot::Strong, own_level ? own_level : strong.thinking};
}

std::expected<EngineHandle, Refusal> admit_spec(const EngineProvider& provider, const ModelSpec& spec, Slot tier,
                                                bool needs_vision) {
  const auto& provider_id = spec.model.provider;
  // Asked first, so `build` is not called for a provider without a credential.
  if (!provider.key_present(provider_id)) {
    return std::unexpected(Refusal{Refusal::ProviderKeyMissing{provider_id, {tier}, std::nullopt}});
  }
  auto engine = provider.build(spec);
  if (!engine) {
    // The credential is there: say what went wrong instead of claiming it
    // is missing.
    logging::warn(kLog, "engine could not be built",
                  {{"model", spec.model.stamp()}, {"error", engine.error()}});
    // The error text is moved out here, so the log line above has to come first.
    return std::unexpected(Refusal{Refusal::ProviderKeyMissing{provider_id, {tier}, std::move(engine.error())}});
  }
  // `spec.slot` says where the model came from, while `tier` only labels refusals. The engine must
  // exist before its capabilities can be read, so this check follows the build.
  if (needs_vision && spec.slot != Slot::Vision && !(*engine)->capabilities().supports_images()) {
    return std::unexpected(Refusal{Refusal::VisionNotSupported{spec.model.stamp()}});
  }
  return std::move(*engine);
}

std::expected<EngineHandle, Refusal> admit_role(const EngineProvider& provider,
                                                const store::ResolvedSettings& settings, Role role) {
  auto spec = resolve_role(settings, role);
  if (!spec) return std::unexpected(std::move(spec.error()));
  // Passes the role's tier and not `spec->slot`: when the strong model stands in for a cheap role,
  // a credential refusal still names cheap.
  return admit_spec(provider, *spec, tier(role), needs_vision(role));
}

}  // namespace veltrani::agents::slots
