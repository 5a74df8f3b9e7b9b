// The engine of the provider "chatgpt-subscription": one tutoring turn
// streamed from the ChatGPT Responses backend with the signed-in account's
// access token, admitted by the credential manager. A turn is refused before
// any token is used when its model is not in the account's catalog; every
// refusal and failure reaches the learner as one of the fixed texts of
// public_errors.h, and never falls back to an API key.
//
// A turn observes three tokens at once: its own, the manager's in-flight
// token (a sign-out, a failed refresh or a storage failure stops every
// running turn) and, for background engines, the background token (the
// learner turning background use off stops background turns).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "providers/card.h"
#include "providers/chatgpt/catalog.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/public_errors.h"
#include "providers/chatgpt/turn_builder.h"
#include "providers/error.h"

namespace veltrani::providers::chatgpt {

// How a refused or interrupted turn is told: as a cancellation, as
// background use switched off, or by the refusal's own code.
enum class DenialClass { Aborted, BackgroundBlocked, Public };

namespace engine {

// The turn's own token: cancelled as soon as any of the given ones is. The
// watch ends when the guard goes.
struct AbortGuard {
  rt::CancellationToken token;
  std::vector<rt::CancelRegistration> watches;
};

AbortGuard merged_abort(const rt::Executor& executor, const rt::CancellationToken& request,
                        const rt::CancellationToken& inflight, const std::optional<rt::CancellationToken>& background);

ProviderError denial_error(DenialClass denial, MaybeError code);
// A transport failure as the learner reads it: aborted → the cancelled
// text, other → the request-failed text; other kinds unchanged.
ProviderError fixed_table(const ProviderError& error);

}  // namespace engine

class ChatGptEngine final : public ::veltrani::engine::Engine {
 public:
  // The engine of a model of the account's catalog; "HTTP client setup
  // failed: ..." when no client can be made. Turns run on `executor`.
  static std::expected<std::shared_ptr<ChatGptEngine>, ProviderError> for_catalog_model(
      std::shared_ptr<CredentialManager> manager, const CatalogEntry& entry, bool background, rt::Executor executor);

  ::veltrani::engine::EngineIdentity identity() const override;
  ::veltrani::engine::Capabilities capabilities() const override;
  std::optional<::veltrani::engine::Pricing> pricing() const override { return std::nullopt; }
  ::veltrani::engine::EngineEventStream start_turn(::veltrani::engine::TurnRequest request) const override;

  const ModelCard& card() const { return card_; }
  bool background() const { return background_; }

  DenialClass classify_denial(const rt::CancellationToken& request, const rt::CancellationToken& inflight,
                              const std::optional<rt::CancellationToken>& background, MaybeError code) const;

  // The turn's task: `Started`, then exactly one `Done` or `Failed`.
  static rt::Task<void> run_turn(std::shared_ptr<const ChatGptEngine> self, ::veltrani::engine::TurnRequest request,
                                 ::veltrani::engine::EventSender events);
  // Admission, the request and the stream; what streamed stays in `turn`.
  rt::Task<std::expected<void, ProviderError>> admitted_turn(const ::veltrani::engine::TurnRequest& request,
                                                             const ::veltrani::engine::EventSender& events,
                                                             TurnBuilder& turn) const;

  ChatGptEngine(ModelCard card, std::shared_ptr<CredentialManager> manager, ::veltrani::http::Client client,
                bool background, rt::Executor executor)
      : card_(std::move(card)),
        manager_(std::move(manager)),
        client_(std::move(client)),
        background_(background),
        executor_(std::move(executor)) {}

 private:
  struct Admitted;
  rt::Task<std::expected<Admitted, ProviderError>> admit(const ::veltrani::engine::TurnRequest& request) const;
  rt::Task<std::expected<void, ProviderError>> stream(Admitted admitted, const ::veltrani::engine::EventSender& events,
                                                      TurnBuilder& turn) const;

  ModelCard card_;
  std::shared_ptr<CredentialManager> manager_;
  ::veltrani::http::Client client_;
  bool background_ = false;
  rt::Executor executor_;
};

}  // namespace veltrani::providers::chatgpt
