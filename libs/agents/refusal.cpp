/*
 * Turns the alternative held in `reason` into a machine code, an English sentence and a JSON
 * object. `code` and `human` visit the variant with one lambda per alternative, so a new
 * alternative does not compile until both handle it. `envelope` builds on both, then adds the
 * fields of the alternative at hand.
 */
#include "agents/refusal.h"

namespace veltrani::agents {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps order and duplicates. Starting from an explicit array makes an empty list come out as []
// and not null.
core::Json slot_names(const std::vector<slots::Slot>& list) {
  core::Json names = core::Json::array();
  for (const auto slot : list) names.push_back(slots::slot_name(slot));
  return names;
}

}  // namespace

std::string_view Refusal::code() const {
  return std::visit(Overloaded{
                        [](const ModelsNotConfigured&) { return std::string_view("models_not_configured"); },
                        [](const ProviderKeyMissing&) { return std::string_view("provider_key_missing"); },
                        [](const VisionNotSupported&) { return std::string_view("vision_not_supported"); },
                    },
                    reason);
}

std::string Refusal::human() const {
  return std::visit(
      Overloaded{
          [](const ModelsNotConfigured& r) {
            // The noun stays singular whatever the count: Cheap and Vision read "the cheap, vision
            // slot".
            std::string text = "No model is configured for the ";
            for (std::size_t i = 0; i < r.slots.size(); ++i) {
              if (i > 0) text += ", ";
              text += slots::slot_name(r.slots[i]);
            }
            return text + " slot. Pick one under Settings → Models.";
          },
          [](const ProviderKeyMissing& r) -> std::string {
            // Tested before the provider id, so a claude-cli engine that failed to build reports
            // its build error and not the connect hint.
            if (r.build_error) {
              return "The " + r.provider + " engine could not be started: " + *r.build_error +
                     ". Check it under Settings → Providers.";
            }
            if (r.provider == "claude-cli") {
              return "The Claude integration is unavailable — connect Claude under Settings → Providers.";
            }
            return "The " + r.provider + " credential is missing. Add it under Settings → Providers.";
          },
          [](const VisionNotSupported& r) {
            return "This needs a model that can look at images, and " + r.model +
                   " (standing in via the student fallback) cannot. Pick a vision-capable model under Settings → "
                   "Models.";
          },
      },
      reason);
}

core::Json Refusal::envelope() const {
  core::Json out = {{"error", human()}, {"code", code()}};
  // VisionNotSupported matches neither branch: its model appears only inside the sentence.
  if (const auto* r = std::get_if<ModelsNotConfigured>(&reason)) {
    out["missing"] = slot_names(r->slots);
  } else if (const auto* r = std::get_if<ProviderKeyMissing>(&reason)) {
    out["provider"] = r->provider;
    out["slots"] = slot_names(r->slots);
    if (r->build_error) out["detail"] = *r->build_error;
  }
  return out;
}

}  // namespace veltrani::agents
