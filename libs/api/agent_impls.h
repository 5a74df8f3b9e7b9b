// The core's implementations of the small interfaces through which the
// agents and background jobs reach its stores: the settings of the moment,
// a session's title and discipline, a proposition named in the map, and
// the wake pipeline as the jobs' steer sink. Each holds only a shared store,
// pipeline or path, caches nothing, and turns every store failure into
// "nothing"; each may be called from any task.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/subagents/deps.h"
#include "agents/tools/graphmap.h"
#include "agents/tools/practice.h"
#include "agents/jobs/pipeline.h"
#include "store/graph/store.h"
#include "store/session/store.h"

namespace veltrani::api {

// "settings.json" read afresh on each call; a missing, unreadable or
// malformed file gives the defaults.
class SettingsReader final : public agents::subagents::SettingsSource {
 public:
  explicit SettingsReader(std::filesystem::path settings_file) : file_(std::move(settings_file)) {}
  store::ResolvedSettings resolved() const override;

 private:
  std::filesystem::path file_;
};

// The title as stored (also when empty); none when the session does not load.
class ChatStoreTitles final : public agents::ChatTitles {
 public:
  explicit ChatStoreTitles(std::shared_ptr<const store::ChatStore> chats) : chats_(std::move(chats)) {}
  std::optional<std::string> title(std::string_view chat_id) const override;

 private:
  std::shared_ptr<const store::ChatStore> chats_;
};

// The discipline id of the session's subject; none without one.
class ChatStoreDisciplines final : public agents::subagents::SessionDisciplines {
 public:
  explicit ChatStoreDisciplines(std::shared_ptr<const store::ChatStore> chats) : chats_(std::move(chats)) {}
  std::optional<std::string> discipline(std::string_view chat_id) const override;

 private:
  std::shared_ptr<const store::ChatStore> chats_;
};

// The trimmed text as a proposition id, else as a proposition name with
// ASCII letters compared without case; the first in map order wins.
class GraphTargetResolver final : public agents::TargetResolver {
 public:
  explicit GraphTargetResolver(std::shared_ptr<const store::GraphStore> graph) : graph_(std::move(graph)) {}
  std::optional<std::string> resolve(std::string_view target) const override;

 private:
  std::shared_ptr<const store::GraphStore> graph_;
};

// Hands each marker to the wake pipeline unchanged.
class PipelineSteerSink final : public agents::subagents::SteerSink {
 public:
  explicit PipelineSteerSink(std::shared_ptr<agents::jobs::WakePipeline> wake) : wake_(std::move(wake)) {}
  void queue(std::string_view chat_id, store::MarkerMessage marker) override { wake_->enqueue(chat_id, std::move(marker)); }

 private:
  std::shared_ptr<agents::jobs::WakePipeline> wake_;
};

}  // namespace veltrani::api
