// What every background job is given and what it gives back: SubagentDeps,
// the services the core builds once and shares with the job runner, each
// job task and every agent; JobOutcome, an agent's result; and the three
// one-operation interfaces through which jobs reach the core's settings,
// steering and session subjects. SubagentDeps is immutable after start-up;
// its members are shared and may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/engine_provider.h"
#include "agents/subagents/abort_registry.h"
#include "agents/subagents/verify.h"
#include "core/json.h"
#include "store/jobs/store.h"
#include "store/session/message.h"
#include "store/settings/resolved.h"
#include "tools/pdf/engine.h"
#include "tools/scholar/client.h"
#include "tools/web/guard.h"
#include "tools/web/search.h"

namespace veltrani::agents::subagents {

// The settings of the moment, every default filled in.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual store::ResolvedSettings resolved() const = 0;
};

// Where job result and abort markers go to reach their session.
class SteerSink {
 public:
  virtual ~SteerSink() = default;
  virtual void queue(std::string_view chat_id, store::MarkerMessage marker) = 0;
};

// A session's discipline id ("biology"), or none.
class SessionDisciplines {
 public:
  virtual ~SessionDisciplines() = default;
  virtual std::optional<std::string> discipline(std::string_view chat_id) const = 0;
};

struct SubagentDeps {
  // The data folder's "attachments" folder.
  std::optional<std::filesystem::path> attachments;
  std::shared_ptr<const store::JobStore> jobs;
  std::shared_ptr<const SettingsSource> settings;
  std::shared_ptr<const EngineProvider> engines;
  std::shared_ptr<SteerSink> steering;
  std::shared_ptr<AbortRegistry> aborts;
  std::shared_ptr<tools::PdfEngine> pdf;
  std::shared_ptr<tools::SearchResolver> search;
  std::shared_ptr<VerifyRunner> verify;
  std::shared_ptr<SvgRenderer> svg;
  std::shared_ptr<tools::scholar::ScholarClient> scholar;
  std::shared_ptr<const SessionDisciplines> disciplines;

  // Where each job's private download folder is made: $XDG_RUNTIME_DIR, else
  // a folder of the data folder; never a shared temporary folder.
  std::filesystem::path scratch;
  // The address guard of the jobs' web and PDF fetches. Only tests hand in
  // one that admits loopback.
  tools::HostGuard web_guard;
};

// An agent's result: the kind's result object, or, when `failed`, the
// kind's failure result.
struct JobOutcome {
  core::Json value;
  bool failed = false;
};

}  // namespace veltrani::agents::subagents
