/*
 * Runs each turn as a coroutine task on the executor and reports it through an event channel.
 * `start_turn` hands back the receiving end, `run_turn` sends `Started`, and `turn_body` posts the
 * request and feeds the reply to a `ChunkBuilder`. Its result, together with the builder's
 * content, then decides the one terminal event. Engine and turns share the card, configuration and
 * client through a pointer to const.
 */
#include "providers/openai/openai.h"

#include <utility>

#include "platform/http/client.h"
#include "platform/rt/runtime.h"
#include "providers/endpoint.h"
#include "providers/http.h"
#include "providers/turn_task.h"
#include "providers/openai/builder.h"
#include "providers/openai/wire.h"

namespace veltrani::providers {

// Each running turn holds its own reference, so a turn can outlive the engine that started it.
struct OpenAiCompatEngine::Shared {
  ModelCard card;
  OpenAiCompatConfig config;
  ::veltrani::http::Client client;
  rt::Executor executor;
};

std::expected<std::shared_ptr<OpenAiCompatEngine>, ProviderError> OpenAiCompatEngine::create(OpenAiCompatConfig config,
                                                                                           ModelCard card,
                                                                                           rt::Executor executor) {
  auto client = http::build_client();
  if (!client) return std::unexpected(client.error());
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(card), std::move(config), std::move(*client), std::move(executor)});
  // The constructor is private, out of reach for `std::make_shared`, hence the plain `new`.
  return std::shared_ptr<OpenAiCompatEngine>(new OpenAiCompatEngine(std::move(shared)));
}

engine::EngineIdentity OpenAiCompatEngine::identity() const {
  return {"openai-compat", shared_->card.id, shared_->card.display_name};
}

engine::Capabilities OpenAiCompatEngine::capabilities() const { return shared_->card.capabilities(); }

std::optional<engine::Pricing> OpenAiCompatEngine::pricing() const { return shared_->card.pricing; }

engine::EngineEventStream OpenAiCompatEngine::start_turn(engine::TurnRequest request) const {
  // The card decides the model, whatever the caller put in the request.
  request.model = shared_->card.id;
  auto [sender, stream] = engine::event::event_channel(256);
  spawn_turn(shared_->executor, openai::run_turn(shared_, std::move(request), std::move(sender)));
  return std::move(stream);
}

namespace openai {
namespace {

using engine::EngineEvent;

// Drops all trailing slashes first, so a base ending in `/v1//` gives `/v1/chat/completions`.
std::string completions_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

// The request and the stream up to its end; what streamed stays in
// `builder`, a failure is returned.
rt::Task<std::expected<void, ProviderError>> turn_body(const OpenAiCompatEngine::Shared& shared,
                                                       const engine::TurnRequest& request,
                                                       const engine::EventSender& events, ChunkBuilder& builder) {
  // Built before any network work: a request the protocol cannot express fails without contacting
  // the endpoint.
  auto body = wire::build_request_body(shared.card, request);
  if (!body) co_return std::unexpected(body.error());

  ::veltrani::http::Request post;
  post.url = completions_url(shared.config.base_url);
  if (shared.config.api_key) {
    // The route is judged on the final URL before the key is put into a header. A refused route
    // ends the turn here; one that must be resolved first passes the addresses found to the
    // request as a pin for that host and port.
    const KeyRoute route = key_route(post.url);
    if (route.kind == KeyRoute::Kind::Refused) co_return std::unexpected(plain_http_key_refused());
    if (route.kind == KeyRoute::Kind::ResolveFirst) {
      auto addresses = co_await resolve_private(route.host, request.cancel);
      if (!addresses) co_return std::unexpected(addresses.error());
      post.pin = ::veltrani::http::Pin{route.host, route.port, std::move(*addresses)};
    }
    post.headers.set("authorization", "Bearer " + shared.config.api_key->expose());
  }

  http::Classifier classify = &wire::classify_http_error;  // named: see http.h
  auto connection = co_await http::post_sse(shared.client, std::move(post), *body, request.cancel, std::move(classify));
  if (!connection) co_return std::unexpected(connection.error());

  for (;;) {
    auto next = co_await connection->next_event();
    if (!next) co_return std::unexpected(next.error());
    // Two layers: the outer one is a transport failure, the inner one is empty when the stream has
    // ended. An end is a success here even if the message is incomplete; `finishing` judges that
    // afterwards.
    if (!*next) co_return std::expected<void, ProviderError>();  // the end marker is not required
    auto parsed = wire::parse_event(**next);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (std::holds_alternative<wire::End>(*parsed)) co_return std::expected<void, ProviderError>();
    if (auto* error = std::get_if<wire::ErrorEvent>(&*parsed)) co_return std::unexpected(error->error);

    // The builder takes in the chunk before its deltas are sent, so a turn aborted during a send
    // still has that text in its partial message.
    std::vector<EngineEvent> deltas = builder.apply(std::move(std::get<wire::Chunk>(*parsed)));
    for (auto& delta : deltas) {
      const bool delivered = co_await events.send(std::move(delta));
      if (!delivered) co_return std::unexpected(ProviderError::aborted());
    }
  }
}

}  // namespace

// Takes its arguments by value so that they live in the coroutine frame across suspensions.
// `turn_body` can then borrow them by reference, because it is awaited from this frame.
rt::Task<void> run_turn(std::shared_ptr<const OpenAiCompatEngine::Shared> shared, engine::TurnRequest request,
                        engine::EventSender events) {
  EngineEvent started = engine::event::Started{};
  const bool listening = co_await events.send(std::move(started));
  // With nobody receiving, the turn stops before any request is made.
  if (!listening) co_return;

  const ModelCard& card = shared->card;
  ChunkBuilder builder;
  auto streamed = co_await turn_body(*shared, request, events, builder);
  // A starting value only; each branch below overwrites it.
  std::expected<engine::message::AssistantMessage, ProviderError> finished = std::unexpected(ProviderError::aborted());
  if (!streamed) {
    finished = std::unexpected(streamed.error());
  } else if (auto stop = finishing(builder); !stop) {
    finished = std::unexpected(stop.error());
  } else {
    // Malformed tool arguments fail the turn, but the text and reasoning the
    // learner already saw and the tokens already billed are kept: only the
    // tool calls are dropped.
    auto partial = builder.partial(card);
    finished = std::move(builder).into_message(card, *stop);
    // `into_message` has emptied the builder, so this failure uses the copy taken beforehand and
    // returns, bypassing the shared ending that would read the builder again.
    if (!finished) {
      EngineEvent failed = engine::event::Failed{std::move(partial), finished.error().message(), finished.error().kind()};
      co_await events.send(std::move(failed));
      co_return;
    }
  }
  EngineEvent terminal;
  if (finished) {
    terminal = engine::event::Done{std::move(*finished)};
  } else {
    // Reached only when the stream or its finish reason failed; neither path consumes the builder,
    // so its content is still whole.
    terminal = engine::event::Failed{builder.partial(card), finished.error().message(), finished.error().kind()};
  }
  co_await events.send(std::move(terminal));
}

}  // namespace openai
}  // namespace veltrani::providers
