// Shared by the tests of the one-shot model calls: a runtime with a
// scripted engine, and replies to script.
#pragma once

#include <memory>
#include <string>

#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::testing {

inline engine::EngineEvent done(std::string text, engine::Usage usage = {}) {
  engine::message::AssistantMessage message;
  message.content.push_back(engine::TextPart{std::move(text)});
  message.usage = usage;
  message.stop_reason = engine::StopReason::Stop;
  return engine::event::Done{std::move(message)};
}

inline engine::EngineEvent failed(std::string error, engine::FailureKind kind) {
  return engine::event::Failed{{}, std::move(error), kind};
}

struct OneShotFixture {
  rt::Runtime runtime{1, 1};
  std::shared_ptr<fakes::ScriptedEngine> engine = std::make_shared<fakes::ScriptedEngine>(
      runtime.executor(), engine::EngineIdentity{"openai-compat", "small-model", "Small"});

  // A turn that streams a delta first (which the call must ignore).
  void reply(engine::EngineEvent terminal) {
    engine->enqueue({{engine::event::TextDelta{"ignored"}, std::move(terminal)}});
  }
  void close_without_terminal() { engine->enqueue({{engine::event::TextDelta{"cut"}}, false, true}); }
};

}  // namespace veltrani::agents::testing
