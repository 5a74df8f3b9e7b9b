// The engine for any endpoint that speaks the chat-completions protocol
// with streaming (the learner's custom endpoint). Each turn is one POST to
// "{base}/chat/completions" run by a task of its own; the chunks become
// text and reasoning deltas, tool calls are assembled by index and the turn
// ends with `Done` or `Failed`. The key, when there is one, goes only as a
// bearer token, and over plain http only to loopback or private addresses.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/secret.h"
#include "engine/engine.h"
#include "platform/rt/task.h"
#include "providers/card.h"
#include "providers/error.h"

namespace veltrani::providers {

struct OpenAiCompatConfig {
  std::string base_url;  // usually with the API's version path
  std::optional<core::Secret> api_key;
};

class OpenAiCompatEngine final : public engine::Engine {
 public:
  // Turn tasks run on `executor`. Fails when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<OpenAiCompatEngine>, ProviderError> create(OpenAiCompatConfig config,
                                                                                 ModelCard card,
                                                                                 rt::Executor executor);

  engine::EngineIdentity identity() const override;
  engine::Capabilities capabilities() const override;
  std::optional<engine::Pricing> pricing() const override;
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override;

  struct Shared;

 private:
  explicit OpenAiCompatEngine(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

namespace openai {
rt::Task<void> run_turn(std::shared_ptr<const OpenAiCompatEngine::Shared> shared, engine::TurnRequest request,
                        engine::EventSender events);
}  // namespace openai

}  // namespace veltrani::providers
