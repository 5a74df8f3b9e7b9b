// The core's start-up configuration and its shared state.
//
// A shell fills a ServerConfig and hands it to `serve` (api.h), which
// builds AppState once. AppState owns every store, registry and client of
// the core and is shared (std::shared_ptr) by the router, every handler and
// every task; it lives as long as any of them holds it. A subsystem that
// lands adds its field here and its construction step to AppState::build,
// in the order of the steps there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/engine_provider.h"
#include "agents/extraction/pipeline.h"
#include "agents/subagents/deps.h"
#include "agents/subagents/runner.h"
#include "api/chatgpt_catalog.h"
#include "api/claude_connection.h"
#include "api/connect_claude.h"
#include "api/engines.h"
#include "api/kb/kb.h"
#include "api/events.h"
#include "api/subject_registry.h"
#include "api/turns/follow_ups.h"
#include "api/turns/registry.h"
#include "api/turns/titling.h"
#include "api/turns/wake.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/random.h"
#include "core/secret.h"
#include "platform/http_server/router.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/join.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/task.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/oauth.h"
#include "store/attachstore/store.h"
#include "store/cram/store.h"
#include "store/graph/store.h"
#include "store/jobs/store.h"
#include "store/review/store.h"
#include "store/secrets/auth_store.h"
#include "store/secrets/secret_store.h"
#include "store/session/store.h"
#include "store/settings/resolved.h"
#include "tools/pdf/engine.h"

namespace veltrani::api {

class KeptMap;
// Remote access (api/remote/server.h) sits above the state: its listener
// serves the routes table that api.cpp hands the state.
struct Remote;
namespace review {
class SessionCache;
}

// The program's version and the release feed the update check reads.
struct UpdateCheckConfig {
  std::string current_version;
  std::string feed_url;
  // Bounds one whole check: every redirect hop and the body.
  std::chrono::milliseconds time_limit{10'000};
  // A PEM file of trust anchors added to the system's (tests' loopback feed).
  std::string extra_trust_pem;

  // The feed is fixed: "https://updates.veltrani.app/releases/latest.json"
  // (the desktop program's test settings may name a loopback one instead).
  static UpdateCheckConfig create(std::string current_version);
};

struct ServerConfig {
  std::filesystem::path data_dir;
  // The home folder: $HOME when set, else the data folder.
  std::filesystem::path home_dir;
  // The user interface's built files, served for paths no route takes.
  std::optional<std::filesystem::path> ui_dist;
  // Where each address that needs a web browser is sent (sign-in pages).
  std::optional<rt::UnboundedChannel<std::string>> browser_notices;
  // Delays before the retries of automatic titling.
  std::vector<std::chrono::milliseconds> title_retry_delays;
  // Replaces the live textbook client (tests point one at loopback hosts).
  std::shared_ptr<const tools::openstax::OpenStaxClient> openstax;
  // Replaces the PDF engine that pdf::default_engine would load.
  std::shared_ptr<tools::PdfEngine> pdf_engine;
  std::optional<UpdateCheckConfig> update_check;
  // Replaces the engine registry as the provider of every engine.
  std::shared_ptr<agents::EngineProvider> engine_provider;
  // Replaces the work a turn starts beside the core (NoFollowUps).
  std::shared_ptr<TurnFollowUps> follow_ups;
  // The background jobs' hidden-page runner and native SVG renderer; absent,
  // the ones that report themselves unavailable (the headless program).
  std::shared_ptr<agents::subagents::VerifyRunner> verify_runner;
  std::shared_ptr<agents::subagents::SvgRenderer> svg_renderer;
  // The wake pump's grace and retry delays; absent, the defaults.
  std::optional<agents::jobs::WakeTiming> wake_timing;
  // How long a session deletion waits between its looks for the session's
  // stopped extraction run to end (100 of them at most).
  std::chrono::milliseconds wind_down_step{100};
  // The keyring chosen by the shell's start-up probe; the empty store keeps
  // credentials in owner-only files.
  store::SecretStore secrets;
  // The review schedule's "today" (the host's zone when absent) and the
  // clock its routes read (the system's when absent).
  std::shared_ptr<const store::DayZone> day_zone;
  std::shared_ptr<const core::Clock> clock;
  // The ChatGPT sign-in service; tests point it at a loopback fake.
  providers::chatgpt::OAuthEndpoints chatgpt_endpoints = providers::chatgpt::OAuthEndpoints::defaults();
  // False: a build without the ChatGPT account.
  bool chatgpt_account = true;
  // Replaces the manager's own refresh of the account's model list.
  std::shared_ptr<ChatGptCatalogRefresh> chatgpt_catalog;
  // The Claude Code program's pin (and, in tests, its environment overlay).
  ConnectClaudeConfig claude;
  bool auto_titles = true;
  bool auto_subjects = true;
  // At boot, start the remote listener when its saved record asks for it.
  bool remote_autostart = false;

  // The defaults for a data folder.
  static ServerConfig create(std::filesystem::path data_dir);
};

// A pending hand-off of an address to a web browser.
struct BrowserAction {
  std::string id;
  std::string url;
  std::string kind;  // the provider that asked ("chatgpt")
  std::chrono::steady_clock::time_point created;
};

class AppState {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kBrowserActionLife{120};

  using RouterFactory = std::function<http::server::Router(std::shared_ptr<AppState>)>;

  // Builds every component in order and starts the boot tasks on
  // `executor`; they end when `cancel` (the core's token) fires. Never
  // fails. `make_router` is the routes table that api.cpp hands in (the
  // state lies below every route and never names them).
  static std::shared_ptr<AppState> build(ServerConfig config, core::Secret token, rt::Executor executor,
                                         rt::CancellationToken cancel, RouterFactory make_router = nullptr);

  // "settings.json" read afresh and resolved; any failure gives the defaults.
  store::ResolvedSettings resolved_settings() const;

  // The recovery sweep over the job records (undelivered outcomes queued
  // again, orphaned jobs started again), unless one started less than 30 s
  // before `now`. File work: call it on the blocking pool.
  void run_recovery_sweep(Instant now = std::chrono::steady_clock::now());

  // A new one-time action; its id ("act_" and 32 hexadecimal characters) is
  // the capability to take it, so none is made when randomness fails.
  std::optional<std::string> mint_browser_action(std::string_view kind, std::string url,
                                                 core::RandomSource& random = core::system_random());
  // The action's address, once; none when unknown, taken or 120 s old.
  std::optional<std::string> take_browser_action(std::string_view id, Instant now = std::chrono::steady_clock::now());
  // The newest pending action of `kind`.
  std::optional<std::string> latest_browser_action(std::string_view kind,
                                                   Instant now = std::chrono::steady_clock::now());

  // Fields, in the order they are built.
  core::DataDir data;
  std::shared_ptr<store::ChatStore> chats;
  std::shared_ptr<tools::PdfEngine> pdf;
  std::shared_ptr<store::GraphStore> graph;
  // The files attached to sessions; the tutor's file tools read the same folder.
  std::shared_ptr<store::attachstore::AttachmentStore> attachments;
  // "review.json", the sessions review requests keep parsed, and the clock
  // the review routes count days by.
  std::shared_ptr<store::ReviewStore> review;
  std::shared_ptr<review::SessionCache> review_sessions;
  // The map's derived view and answer text, kept between requests.
  std::shared_ptr<KeptMap> kept_map;
  std::shared_ptr<const core::Clock> clock;
  // The cram sheets, the 20 newest kept in "cram".
  std::shared_ptr<store::CramStore> cram;
  std::shared_ptr<store::AuthStore> auth;
  store::SecretStore secrets;
  // The ChatGPT account, over "chatgpt-credentials.json"; absent when it
  // could not be made (the provider "chatgpt-subscription" is then absent).
  std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt;
  std::shared_ptr<ChatGptCatalogRefresh> chatgpt_catalog;
  // The Claude Code connection: the program in the data folder as of its
  // last probe, its install and its sign-in.
  std::shared_ptr<ConnectClaude> claude;
  std::filesystem::path settings_file;
  EventBus events;
  // Every engine is built through `engines`: the configuration's provider
  // when it gave one, else the registry.
  std::shared_ptr<agents::EngineProvider> engines;
  std::shared_ptr<EngineRegistry> engine_registry;
  // The running turn of each session, its notices, parked dismissals and
  // compaction state.
  TurnRegistry turns;
  // The background jobs: their records (each save announces "jobs-changed"),
  // the hand-off of their outcomes, the learner's steers and the probe's
  // hand-off to each session's running turn or a wake turn, the tokens of
  // the jobs running here, what every job is given, and the runner that
  // dispatches them for turns and restarts them after a crash.
  std::shared_ptr<store::JobStore> jobs;
  std::shared_ptr<WakePipeline> wake;
  std::shared_ptr<agents::subagents::AbortRegistry> aborts;
  std::shared_ptr<const agents::subagents::SubagentDeps> subagent_deps;
  std::shared_ptr<agents::subagents::SubagentRunner> subagents;
  // The textbook list's cache (also the agents' book-title lookup) and the
  // sessions whose subject inference started.
  std::shared_ptr<SubjectRegistry> subjects;
  // What the tutor's agents are built with; `openstax` is the core's one
  // textbook client.
  agents::AgentHooks agent_hooks;
  // The one knowledge-extraction pipeline; its events reach `events`
  // through a boot task.
  std::shared_ptr<agents::extraction::ExtractionPipeline> extraction;
  std::shared_ptr<TurnFollowUps> follow_ups;
  std::optional<rt::UnboundedChannel<std::string>> browser_notices;
  std::optional<std::filesystem::path> ui_dist;
  // Bounds the notes-import batches that run at once.
  std::shared_ptr<rt::Semaphore> import_permits;
  std::shared_ptr<const core::Secret> token;
  std::optional<UpdateCheckConfig> update_check;
  std::shared_ptr<Remote> remote;
  // The knowledge-base MCP server the learner switches on, over the
  // store-backed knowledge source and the keyring.
  std::shared_ptr<kb_mcp::KbMcp> kb;
  std::filesystem::path home_dir;
  std::vector<std::chrono::milliseconds> title_retry_delays;
  bool auto_titles = true;
  bool auto_subjects = true;
  // The sessions with a title round started, and their failed rounds.
  std::shared_ptr<TitleRegistry> titles;
  // The pause between a session deletion's looks for its extraction run.
  std::chrono::milliseconds wind_down_step{100};
  // Where the core's tasks run, and the core's stop signal.
  rt::Executor executor;
  rt::CancellationToken cancel;
  // The boot tasks, which end soon after `cancel` fires.
  std::vector<rt::JoinHandle> boot_tasks;
  // Makes the one router that every listener of this core serves.
  RouterFactory make_router;

  explicit AppState(core::DataDir data_dir) : data(std::move(data_dir)) {}

 private:
  void expire_browser_actions(Instant now);

  std::mutex browser_mu_;
  std::vector<BrowserAction> browser_actions_;
  std::mutex sweep_mu_;
  std::optional<Instant> last_sweep_;
};

}  // namespace veltrani::api
