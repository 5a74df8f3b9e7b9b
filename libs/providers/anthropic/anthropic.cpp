#include "providers/anthropic/anthropic.h"

#include <utility>

#include "platform/rt/runtime.h"
#include "providers/anthropic/builder.h"
#include "providers/anthropic/wire.h"
#include "providers/http.h"
#include "providers/turn_task.h"

namespace veltrani::providers {

struct AnthropicEngine::Shared {
  ModelCard card;
  AnthropicConfig config;
  ::veltrani::http::Client client;
  rt::Executor executor;
};

std::expected<std::shared_ptr<AnthropicEngine>, ProviderError> AnthropicEngine::create(AnthropicConfig config,
                                                                                     ModelCard card,
                                                                                     rt::Executor executor) {
  auto client = http::build_client();
  if (!client) return std::unexpected(client.error());
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(card), std::move(config), std::move(*client), std::move(executor)});
  return std::shared_ptr<AnthropicEngine>(new AnthropicEngine(std::move(shared)));
}

engine::EngineIdentity AnthropicEngine::identity() const {
  return {"anthropic-api", shared_->card.id, shared_->card.display_name};
}

engine::Capabilities AnthropicEngine::capabilities() const { return shared_->card.capabilities(); }

std::optional<engine::Pricing> AnthropicEngine::pricing() const { return shared_->card.pricing; }

engine::EngineEventStream AnthropicEngine::start_turn(engine::TurnRequest request) const {
  request.model = shared_->card.id;
  auto [sender, stream] = engine::event::event_channel(256);
  spawn_turn(shared_->executor, anthropic::run_turn(shared_, std::move(request), std::move(sender)));
  return std::move(stream);
}

namespace anthropic {
namespace {

using engine::EngineEvent;

std::string messages_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/messages";
}

// The request and the stream; the stop reason, or the failure that ends the
// turn. What streamed stays in `builder` either way.
rt::Task<std::expected<engine::StopReason, ProviderError>> turn_body(const AnthropicEngine::Shared& shared,
                                                                     const engine::TurnRequest& request,
                                                                     const engine::EventSender& events,
                                                                     MessageBuilder& builder) {
  const engine::Json body = wire::build_request_body(shared.card, request);
  ::veltrani::http::Request post;
  post.url = messages_url(shared.config.base_url);
  post.headers.set("x-api-key", shared.config.api_key.expose());
  post.headers.set("anthropic-version", "2023-06-01");

  http::Classifier classify = &wire::classify_http_error;  // named: see http.h
  auto connection = co_await http::post_sse(shared.client, std::move(post), body, request.cancel, std::move(classify));
  if (!connection) co_return std::unexpected(connection.error());

  for (;;) {
    auto next = co_await connection->next_event();
    if (!next) co_return std::unexpected(next.error());
    if (!*next) co_return std::unexpected(ProviderError::other("the stream ended before the message finished"));
    auto parsed = wire::parse_event(**next);
    if (!parsed) co_return std::unexpected(parsed.error());

    if (auto* start = std::get_if<wire::MessageStart>(&*parsed)) {
      builder.apply_usage(start->usage);
    } else if (auto* delta = std::get_if<wire::MessageDelta>(&*parsed)) {
      builder.apply_delta(*delta);
    } else if (auto* block = std::get_if<wire::BlockStart>(&*parsed)) {
      builder.block_start(*block);
    } else if (auto* block_delta = std::get_if<wire::BlockDelta>(&*parsed)) {
      std::optional<EngineEvent> event = builder.block_delta(*block_delta);
      if (event) {
        const bool delivered = co_await events.send(std::move(*event));
        if (!delivered) co_return std::unexpected(ProviderError::aborted());
      }
    } else if (auto* stop = std::get_if<wire::BlockStop>(&*parsed)) {
      auto closed = builder.block_stop(stop->index);
      if (!closed) co_return std::unexpected(closed.error());
    } else if (std::holds_alternative<wire::MessageStop>(*parsed)) {
      co_return builder.finish();
    } else if (auto* error = std::get_if<wire::ErrorEvent>(&*parsed)) {
      co_return std::unexpected(error->error);
    }
  }
}

}  // namespace

rt::Task<void> run_turn(std::shared_ptr<const AnthropicEngine::Shared> shared, engine::TurnRequest request,
                        engine::EventSender events) {
  EngineEvent started = engine::event::Started{};
  const bool listening = co_await events.send(std::move(started));
  if (!listening) co_return;

  MessageBuilder builder;
  auto outcome = co_await turn_body(*shared, request, events, builder);
  EngineEvent terminal;
  if (outcome) {
    terminal = engine::event::Done{builder.message(shared->card, *outcome)};
  } else {
    terminal = engine::event::Failed{builder.message(shared->card, std::nullopt), outcome.error().message(),
                                     outcome.error().kind()};
  }
  co_await events.send(std::move(terminal));
}

}  // namespace anthropic
}  // namespace veltrani::providers
