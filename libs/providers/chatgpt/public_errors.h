// Every text a learner reads when a ChatGPT turn is refused or fails: the
// account-level refusals (`PublicErrorCode`) and the failures of a running
// turn (`StreamErrorKind`), each with its failure kind. Most texts end by
// saying that no API key stood in: a refused ChatGPT turn never falls back
// to another provider.
#pragma once

#include <string_view>

#include "providers/chatgpt/manager.h"
#include "providers/error.h"

namespace veltrani::providers::chatgpt {

enum class StreamErrorKind {
  UsageLimit,
  PlanPermission,
  SessionExpired,
  BackgroundOff,
  NotEligible,
  Cancelled,
  ModelUnavailable,
  Incomplete,
  RequestFailed,
};

// Where the account's plan usage is shown; named in the usage-limit text.
inline constexpr std::string_view kUsageSettingsUrl = "https://chatgpt.com/codex/settings/usage";

ProviderError provider_error(StreamErrorKind kind);

namespace engine {

ProviderError public_provider_error(PublicErrorCode code);

}  // namespace engine
}  // namespace veltrani::providers::chatgpt
