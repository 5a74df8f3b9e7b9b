// The engine for the Anthropic Messages API reached with the learner's API
// key. Each turn is one streamed POST to "{base}/v1/messages" run by a task
// of its own; text and reasoning are reported as they arrive and the turn
// ends with `Done` or `Failed` (cancellation keeps the text streamed so
// far). The key travels only in the "x-api-key" header and is never logged.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/secret.h"
#include "engine/engine.h"
#include "platform/http/client.h"
#include "platform/rt/task.h"
#include "providers/card.h"
#include "providers/error.h"

namespace veltrani::providers {

struct AnthropicConfig {
  static constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";

  // A config for `api_key` at the default base address.
  explicit AnthropicConfig(core::Secret key) : api_key(std::move(key)) {}

  core::Secret api_key;
  std::string base_url = kDefaultBaseUrl;
};

class AnthropicEngine final : public engine::Engine {
 public:
  // Turn tasks run on `executor`. Fails when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<AnthropicEngine>, ProviderError> create(AnthropicConfig config, ModelCard card,
                                                                              rt::Executor executor);

  engine::EngineIdentity identity() const override;
  engine::Capabilities capabilities() const override;
  std::optional<engine::Pricing> pricing() const override;
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override;

  struct Shared;

 private:
  explicit AnthropicEngine(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

namespace anthropic {
// The turn's task: `Started`, the request and the stream, then exactly one
// terminal event.
rt::Task<void> run_turn(std::shared_ptr<const AnthropicEngine::Shared> shared, engine::TurnRequest request,
                        engine::EventSender events);
}  // namespace anthropic

}  // namespace veltrani::providers
