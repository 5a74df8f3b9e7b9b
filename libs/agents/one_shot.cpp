/*
 * Sends one request to the engine and loops over its event stream until a Done or Failed event
 * settles the result. The parameters are taken by value, so the coroutine's frame keeps the engine
 * and the conversation alive across each wait.
 */
#include "agents/one_shot.h"

#include <utility>
#include <variant>

namespace veltrani::agents {

rt::Task<std::expected<engine::message::AssistantMessage, CallFailure>> call_once(
    std::shared_ptr<engine::Engine> engine, std::string system, std::vector<engine::Message> conversation,
    std::string record_id, rt::CancellationToken cancel) {
  engine::TurnRequest request;
  request.model = engine->identity().model;
  request.messages = std::move(conversation);
  request.system = std::move(system);
  request.conversation_key = std::move(record_id);
  request.cancel = std::move(cancel);
  auto stream = engine->start_turn(std::move(request));
  for (;;) {
    auto event = co_await stream.next();
    // An empty event means the stream closed before a terminal one, so the caller gets a failure
    // instead of waiting forever.
    if (!event) co_return std::unexpected(CallFailure{std::string(kNoTerminalEvent), engine::FailureKind::Other});
    if (auto* done = std::get_if<engine::event::Done>(&*event)) co_return std::move(done->message);
    if (auto* failed = std::get_if<engine::event::Failed>(&*event)) {
      co_return std::unexpected(CallFailure{std::move(failed->error), failed->kind});
    }
  }
}

}  // namespace veltrani::agents
