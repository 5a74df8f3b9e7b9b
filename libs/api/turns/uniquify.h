// UniquifyEngine: wraps a chat turn's engine so that no tool-call id is
// used twice within a session. The transcript pairs each call with its
// result by id, and providers repeat ids (across turns, and within one).
//
// The wrapper starts from every id the session already holds (tool-call
// blocks of replies, "toolCallId" of tool results) and renames a repeated
// id of a finished reply, or of a failed reply's partial message, to
// "{id}_2", "{id}_3", ... (the first that is free) before the turn loop
// sees it; every id it lets through is remembered. Nothing else of any
// event changes, and events keep their order. Each step's events pass
// through a channel of 64 filled by a task of the wrapper's; dropping the
// stream ends that task at its next send.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/engine.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class UniquifyEngine final : public engine::Engine {
 public:
  struct SeenIds {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
  };

  // Forwarding tasks run on `executor`.
  static std::shared_ptr<engine::Engine> wrap(std::shared_ptr<engine::Engine> inner,
                                              const store::SessionRecord& record, rt::Executor executor);

  // Renames the repeated tool-call ids of one message, in part order.
  static void rewrite(SeenIds& seen, engine::message::AssistantMessage& message);

  engine::EngineIdentity identity() const override { return inner_->identity(); }
  engine::Capabilities capabilities() const override { return inner_->capabilities(); }
  std::optional<engine::Pricing> pricing() const override { return inner_->pricing(); }
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override;

 private:
  UniquifyEngine(std::shared_ptr<engine::Engine> inner, rt::Executor executor)
      : inner_(std::move(inner)), executor_(std::move(executor)) {}

  std::shared_ptr<engine::Engine> inner_;
  rt::Executor executor_;
  std::shared_ptr<SeenIds> seen_ = std::make_shared<SeenIds>();
};

}  // namespace veltrani::api
