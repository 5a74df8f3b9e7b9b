// Why a model cannot run: no model chosen for a slot, the provider's
// credential or engine missing, or a stand-in model that cannot read images.
// A refusal is one sentence for the learner (`human`) and the JSON error
// envelope the API returns (`envelope`): {"error", "code", then "missing",
// or "provider" and "slots" (and "detail" when an engine could not be built
// although its credential is present)}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/slot.h"
#include "core/json.h"

namespace veltrani::agents {

struct Refusal {
  // Slots without a model; a caller that resolved several roles may gather
  // their distinct slots here.
  struct ModelsNotConfigured {
    std::vector<slots::Slot> slots;
    bool operator==(const ModelsNotConfigured&) const = default;
  };
  // The provider's credential or connection is missing, or its engine could
  // not be built (`build_error`, kept for the learner and the log).
  struct ProviderKeyMissing {
    std::string provider;
    std::vector<slots::Slot> slots;
    std::optional<std::string> build_error;
    bool operator==(const ProviderKeyMissing&) const = default;
  };
  // A model standing in through the student fallback cannot read images.
  struct VisionNotSupported {
    std::string model;  // its stamp, "provider:model"
    bool operator==(const VisionNotSupported&) const = default;
  };

  std::variant<ModelsNotConfigured, ProviderKeyMissing, VisionNotSupported> reason;

  // "models_not_configured", "provider_key_missing", "vision_not_supported".
  std::string_view code() const;
  std::string human() const;
  core::Json envelope() const;

  bool operator==(const Refusal&) const = default;
};

}  // namespace veltrani::agents
