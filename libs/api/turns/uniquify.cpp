/*
 * Keeps tool-call ids unique within a session by passing engine events through a renaming task.
 * wrap collects the ids already stored, start_turn spawns forward for each step, and forward calls
 * rewrite on the message that ends a reply. The id set is shared by all steps of one wrapper and
 * guarded by its mutex.
 */
#include "api/turns/uniquify.h"

#include <utility>

#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

constexpr std::size_t kChannelCapacity = 64;

// Holds its own share of the id set, so the task can outlive the wrapper.
rt::Task<void> forward(engine::EngineEventStream upstream, engine::EventSender out,
                       std::shared_ptr<UniquifyEngine::SeenIds> seen) {
  for (;;) {
    auto event = co_await upstream.next();
    if (!event) co_return;
    if (auto* done = std::get_if<engine::event::Done>(&*event)) {
      UniquifyEngine::rewrite(*seen, done->message);
    } else if (auto* failed = std::get_if<engine::event::Failed>(&*event)) {
      UniquifyEngine::rewrite(*seen, failed->partial);
    }
    engine::EngineEvent next = std::move(*event);
    // A refused send means the reader is gone; returning also drops the upstream.
    if (!co_await out.send(std::move(next))) co_return;
  }
}

}  // namespace

std::shared_ptr<engine::Engine> UniquifyEngine::wrap(std::shared_ptr<engine::Engine> inner,
                                                     const store::SessionRecord& record, rt::Executor executor) {
  std::shared_ptr<UniquifyEngine> wrapper(new UniquifyEngine(std::move(inner), std::move(executor)));
  auto& ids = wrapper->seen_->ids;
  for (const auto& message : record.messages) {
    if (const auto* reply = message.assistant()) {
      for (const auto& block : reply->content) {
        if (const auto* call = block.as_tool_call()) ids.insert(call->id);
      }
    } else if (const auto* result = message.tool_result()) {
      // Kept even when no stored reply has the matching call, so a new call cannot pair with an
      // old result.
      ids.insert(result->tool_call_id);
    }
  }
  return wrapper;
}

void UniquifyEngine::rewrite(SeenIds& seen, engine::message::AssistantMessage& message) {
  std::lock_guard lock(seen.mutex);
  for (auto& part : message.content) {
    auto* call = std::get_if<engine::ToolCall>(&part);
    if (call == nullptr) continue;
    if (seen.ids.insert(call->id).second) continue;
    // With "a" and "a_2" taken, a message calling "a" twice gets "a_3" and "a_4". The suffix is
    // added to the id as it came, so a repeated "a_2" becomes "a_2_2".
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate = call->id + "_" + std::to_string(n);
      if (seen.ids.insert(candidate).second) {
        call->id = std::move(candidate);
        break;
      }
    }
  }
}

engine::EngineEventStream UniquifyEngine::start_turn(engine::TurnRequest request) const {
  auto upstream = inner_->start_turn(std::move(request));
  auto [sender, stream] = engine::event::event_channel(kChannelCapacity);
  rt::spawn(executor_, forward(std::move(upstream), std::move(sender), seen_));
  return std::move(stream);
}

}  // namespace veltrani::api
