/*
 * Builds the core's shared state in a fixed order, moving parts out of the configuration as it
 * goes, then starts the background tasks that use the finished object. Later steps read fields
 * that earlier ones set: the stores come first, then credentials and engine providers, then the
 * job machinery and the agents' hooks. The event callbacks made here capture the state weakly,
 * while the wake hooks are created first and armed last. Once built, the state also throttles job
 * recovery and keeps short-lived browser hand-offs, each with its own mutex.
 */
#include "api/state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include "agents/jobs/ledger.h"
#include "api/agent_impls.h"
#include "api/connect_claude.h"
#include "api/review/items.h"
#include "api/review/session_cache.h"
#include "api/turns/core_follow_ups.h"
#include "api/extraction_events.h"
#include "api/kb_source.h"
#include "api/graph_kept.h"
#include "api/remote/server.h"
#include "api/turns/account_follow_ups.h"
#include "logging/log.h"
#include "platform/rt/race.h"
#include "store/secrets/chatgpt_credentials.h"
#include "store/secrets/migrate.h"
#include "store/settings/settings.h"
#include "tools/openstax/client.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kDefaultVersion = "0.1.0";

// Where background jobs make their private download folders: the user's
// runtime folder, else the data folder; never the shared temporary folder.
std::filesystem::path job_scratch(const core::DataDir& data) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The first-character test rejects an empty value and a relative path alike. With
  // "/run/user/1000" the result is "/run/user/1000/veltrani-jobs".
  if (runtime != nullptr && *runtime == '/') return std::filesystem::path(runtime) / "veltrani-jobs";
  return data.root() / "job-scratch";
}

// The wake pipeline's hooks into the core, made before the state and armed
// once it is whole.
struct CoreWakeHooks {
  // Shared pointers let the wake pipeline hold these same objects, so arming them later through
  // this struct also reaches the pipeline's copies.
  std::shared_ptr<ApiChatProbe> probe = std::make_shared<ApiChatProbe>();
  std::shared_ptr<ApiConsentGate> consent = std::make_shared<ApiConsentGate>();
  std::shared_ptr<ApiWakeExecutor> executor = std::make_shared<ApiWakeExecutor>();

  void arm(const std::shared_ptr<AppState>& state) const {
    probe->arm(state);
    consent->arm(state);
    executor->arm(state);
  }
};

// Needs the executor, settings path, chats, attachments, PDF engine and engine provider already
// set on the state. It moves the wake timing, verify runner and SVG renderer out of the
// configuration, so they can't be read from there afterwards.
void build_jobs(const std::shared_ptr<AppState>& state, ServerConfig& config, const CoreWakeHooks& hooks) {
  std::weak_ptr<AppState> weak = state;
  // The state owns the job store and the store owns this callback, so a strong pointer here would
  // form a cycle that never frees either. A save that outlives the state announces nothing.
  state->jobs = std::make_shared<store::JobStore>(store::JobStore(state->data).with_notifier([weak](const store::JobRecord& r) {
    if (auto s = weak.lock()) s->events.emit(AppEvent::jobs_changed(r.chat_id));
  }));
  agents::jobs::WakeHooks wake_hooks{hooks.probe, hooks.consent,
                                     std::make_shared<agents::jobs::JobStoreLedger>(state->jobs), hooks.executor};
  // The ledger above wraps the job store and the steering sink below wraps this pipeline, so the
  // order has to be store, pipeline, dependencies.
  state->wake = WakePipeline::create(std::move(wake_hooks),
                                     config.wake_timing ? std::move(*config.wake_timing)
                                                        : agents::jobs::WakeTiming::defaults(),
                                     state->executor);
  state->aborts = std::make_shared<agents::subagents::AbortRegistry>();
  auto deps = std::make_shared<agents::subagents::SubagentDeps>();
  deps->attachments = state->attachments->root();
  deps->jobs = state->jobs;
  deps->settings = std::make_shared<SettingsReader>(state->settings_file);
  deps->engines = state->engines;
  deps->steering = std::make_shared<PipelineSteerSink>(state->wake);
  // The same registry goes to the jobs and to the recovery sweep, so both see the same set of
  // running jobs.
  deps->aborts = state->aborts;
  deps->pdf = state->pdf;
  deps->search = std::make_shared<tools::ConfigSearchResolver>([] { return tools::SearchConfig{}; });
  deps->verify = config.verify_runner ? std::move(config.verify_runner)
                                      : std::make_shared<agents::subagents::UnavailableVerifyRunner>();
  deps->svg = config.svg_renderer ? std::move(config.svg_renderer)
                                  : std::make_shared<agents::subagents::UnavailableSvgRenderer>();
  deps->scholar = tools::scholar::ScholarClient::live();
  deps->disciplines = std::make_shared<ChatStoreDisciplines>(state->chats);
  deps->scratch = job_scratch(state->data);
  state->subagent_deps = deps;
  state->subagents = std::make_shared<agents::subagents::SubagentRunner>(deps, state->executor);
}

bool same_id(std::string_view a, std::string_view b) {
  // The sizes must match first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Stopping early on a length mismatch reveals little, as each minted id has the same
  // form.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The time limit and the extra trust anchors keep their member defaults: ten seconds and none.
UpdateCheckConfig UpdateCheckConfig::create(std::string current_version) {
  UpdateCheckConfig c;
  c.current_version = std::move(current_version);
  c.feed_url = "https://updates.veltrani.app/releases/latest.json";
  return c;
}

ServerConfig ServerConfig::create(std::filesystem::path data_dir) {
  ServerConfig c;
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset. The folder is copied here before the next statement moves it
  // away, so these two lines can't be swapped.
  c.home_dir = home && *home ? std::filesystem::path(home) : data_dir;
  c.data_dir = std::move(data_dir);
  c.title_retry_delays = {std::chrono::seconds(3), std::chrono::seconds(15)};
  return c;
}

// The status is right at start-up without any action of the learner's, and
// the program's models are offered before the first catalog view.
static rt::Task<void> boot_refresh(std::shared_ptr<ConnectClaude> claude, rt::CancellationToken cancel) {
  // Both parameters are held by value, so the coroutine's frame keeps the connection alive after
  // the caller has returned.
  auto refreshing = claude->refresh();
  // Racing against the token lets this task end at shutdown while a refresh is still waiting. The
  // outcome is dropped.
  auto ended = co_await rt::race(std::move(refreshing), cancel);
  (void)ended;
}

// The core runs without the ChatGPT account when its manager cannot be made.
static void build_chatgpt(const std::shared_ptr<AppState>& state, ServerConfig& config) {
  // Leaves both the manager and its catalog refresh null, just as a failed creation does, so later
  // steps see one "no account" case.
  if (!config.chatgpt_account) return;
  auto file = store::ChatGptCredentialsFile(state->data).with_secrets(config.secrets);
  auto manager = providers::chatgpt::CredentialManager::create(std::move(file), config.chatgpt_endpoints);
  if (manager) {
    state->chatgpt = std::move(*manager);
    state->chatgpt_catalog = config.chatgpt_catalog ? std::move(config.chatgpt_catalog) : manager_catalog_refresh();
  } else {
    logging::warn("api", "the ChatGPT account is unavailable",
                  {{"code", providers::chatgpt::code_name(manager.error())}});
  }
}

std::shared_ptr<AppState> AppState::build(ServerConfig config, core::Secret token, rt::Executor executor,
                                          rt::CancellationToken cancel, RouterFactory make_router) {
  // Created before the state because the wake pipeline, built midway, needs them, while they in
  // turn need the complete state.
  const CoreWakeHooks hooks;
  auto state = std::make_shared<AppState>(core::DataDir(config.data_dir));
  state->executor = std::move(executor);
  state->cancel = std::move(cancel);
  state->settings_file = state->data.settings_file();
  state->chats = std::make_shared<store::ChatStore>(state->data);
  state->graph = std::make_shared<store::GraphStore>(state->data);
  state->attachments = std::make_shared<store::attachstore::AttachmentStore>(state->data);
  state->review = std::make_shared<store::ReviewStore>(state->data.review_file(), std::move(config.day_zone));
  state->review_sessions = std::make_shared<review::SessionCache>();
  state->kept_map = std::make_shared<KeptMap>();
  // The system clock is not owned by this pointer, so the deleter does nothing; the default one
  // would try to free it.
  state->clock = config.clock ? std::move(config.clock)
                              : std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
  state->cram = std::make_shared<store::CramStore>(state->data.cram_dir());
  state->pdf = config.pdf_engine ? std::move(config.pdf_engine) : tools::pdf::default_engine();
  // Keys still kept in plain files move to the keyring before the key
  // store reads them.
  store::migrate::migrate_plaintext(state->data, config.secrets);
  state->secrets = config.secrets;
  state->auth = std::make_shared<store::AuthStore>(store::AuthStore(state->data).with_secrets(config.secrets));
  build_chatgpt(state, config);
  // The overlay (tests only) reaches the turns' environment as it reaches
  // the probes'.
  auto claude_overlay = config.claude.env_overlay;
  // Moves the Claude configuration away, which is why the overlay was copied out just before.
  auto connect_claude = std::make_shared<ConnectClaude>(state->data, std::move(config.claude));
  bridge::ClaudeCliConfig claude_bridge = connect_claude->bridge_config();
  claude_bridge.env_overlay.insert(claude_overlay.begin(), claude_overlay.end());
  state->claude = connect_claude;
  // The settings callback holds a copy of the path, not the state, so the registry the state owns
  // doesn't point back at it. The file is loaded at each call, so saved changes are picked up
  // without a restart.
  state->engine_registry = std::make_shared<EngineRegistry>(
      state->auth, [settings_file = state->settings_file] {
        return store::settings::resolve(store::settings::load(settings_file));
      },
      state->executor, state->chatgpt, state->claude, std::move(claude_bridge));
  // The registry is built and kept even when the configuration supplies its own provider; only the
  // pointer used to obtain engines changes.
  state->engines = config.engine_provider ? std::move(config.engine_provider)
                                          : std::shared_ptr<agents::EngineProvider>(state->engine_registry);
  build_jobs(state, config, hooks);
  state->subjects = std::make_shared<SubjectRegistry>(config.auto_subjects);
  state->subjects->cache->attach_store(state->data.openstax_books_file());
  state->agent_hooks.openstax =
      config.openstax ? std::move(config.openstax)
                      : std::shared_ptr<const tools::openstax::OpenStaxClient>(tools::openstax::OpenStaxClient::live());
  // Shares the subject registry's cache, so book titles found by one are visible to the other.
  state->agent_hooks.book_titles = state->subjects->cache;
  state->agent_hooks.attachments_root = state->attachments->root();
  state->agent_hooks.map_source =
      agents::StoreMapSource::create(state->graph, std::make_shared<ChatStoreTitles>(state->chats));
  state->agent_hooks.target_resolver = std::make_shared<GraphTargetResolver>(state->graph);
  // Takes the map source set just above; built any earlier, it would receive a null pointer.
  state->extraction = agents::extraction::ExtractionPipeline::create(
      state->graph, state->chats, state->engines, std::make_shared<SettingsReader>(state->settings_file),
      state->agent_hooks.map_source);
  state->agent_hooks.review_items = std::make_shared<review::GraphReviewItems>(state->graph, state->chats);
  // Wraps either the supplied follow-ups or the core's own, so the account-related work is present
  // in both cases. The callback is weak for the same ownership reason as the job notifier.
  state->follow_ups = std::make_shared<AccountFollowUps>(
      config.follow_ups ? std::move(config.follow_ups) : std::make_shared<CoreFollowUps>(state), state->chatgpt,
      [weak = std::weak_ptr<AppState>(state)] {
        if (auto s = weak.lock()) s->events.emit(AppEvent::subscriptions_changed());
      },
      state->claude);
  // Has to run before the update configuration is moved into the state below. With no update check
  // configured, the remote side gets "0.1.0".
  std::string version = config.update_check ? config.update_check->current_version : std::string(kDefaultVersion);
  state->remote = Remote::create(config.data_dir, std::move(version));
  state->kb = std::make_shared<kb_mcp::KbMcp>(
      state->data.root() / kb_mcp::kRecordFile,
      std::make_shared<kb_source::StoreKnowledge>(state->graph, state->chats, state->review), state->secrets);
  state->title_retry_delays = std::move(config.title_retry_delays);
  state->auto_titles = config.auto_titles;
  state->auto_subjects = config.auto_subjects;
  // Reads the delays from the state because the configuration's vector has already been moved
  // from.
  state->titles = std::make_shared<TitleRegistry>(state->auto_titles, state->title_retry_delays);
  state->wind_down_step = config.wind_down_step;
  state->browser_notices = std::move(config.browser_notices);
  state->ui_dist = std::move(config.ui_dist);
  state->update_check = std::move(config.update_check);
  // Three permits: a fourth import batch waits until one of the running three gives its permit
  // back.
  state->import_permits = std::make_shared<rt::Semaphore>(3);
  state->token = std::make_shared<const core::Secret>(std::move(token));
  state->home_dir = std::move(config.home_dir);
  state->make_router = std::move(make_router);

  // Comes after the last field is set and before any boot task starts, so no hook or task can meet
  // a half-built state. A new field belongs above this line.
  hooks.arm(state);

  // Boot tasks, none awaited.
  std::weak_ptr<AppState> weak = state;
  // The subscription is made here, during the build, and not when the spawned task first runs.
  state->boot_tasks.push_back(rt::spawn_joinable(
      state->executor, forward_extraction_events(state->extraction->subscribe(), [weak](AppEvent event) {
        if (auto s = weak.lock()) s->events.emit(std::move(event));
      }, state->cancel)));
  state->boot_tasks.push_back(devices::watch(state->remote->device_store, state->executor, state->cancel));
  state->boot_tasks.push_back(rt::spawn_joinable(state->executor, boot_refresh(state->claude, state->cancel)));
  state->boot_tasks.push_back(rt::spawn_joinable(state->executor, kb_mcp::KbMcp::boot(state->kb)));
  // Passes the whole state, including the router factory, so it relies on everything above being
  // in place.
  if (config.remote_autostart) {
    state->boot_tasks.push_back(rt::spawn_joinable(state->executor, RemoteServer::boot(state)));
  }
  return state;
}

store::ResolvedSettings AppState::resolved_settings() const {
  return store::settings::resolve(store::settings::load(settings_file));
}

void AppState::run_recovery_sweep(Instant now) {
  {
    std::lock_guard lock(sweep_mu_);
    // A sweep at 0 s makes calls at 10 s and 29 s return at once, while one at exactly 30 s runs.
    // Skipped calls don't extend the wait, since the stored time changes only when a sweep goes
    // ahead.
    if (last_sweep_ && now - *last_sweep_ < std::chrono::seconds(30)) return;
    // Recorded before the work begins, so a second caller arriving during a long sweep is also
    // turned away for the interval.
    last_sweep_ = now;
  }
  // Runs outside the lock, so concurrent callers return promptly instead of queuing behind the
  // file work.
  agents::jobs::recover(wake, *jobs, *aborts, *subagents);
}

// The caller must hold the browser mutex; this function doesn't lock it.
void AppState::expire_browser_actions(Instant now) {
  std::erase_if(browser_actions_, [&](const BrowserAction& a) {
    // Ages are cut to whole seconds: 119.9 s becomes 119 and the action stays, 120 s removes it.
    // An action created after the given time is kept.
    return now >= a.created && std::chrono::duration_cast<std::chrono::seconds>(now - a.created) >= kBrowserActionLife;
  });
}

std::optional<std::string> AppState::mint_browser_action(std::string_view kind, std::string url,
                                                         core::RandomSource& random) {
  auto bits = core::random_hex(random, 16);
  // Leaves early with nothing stored and no notice sent.
  if (!bits) return std::nullopt;
  std::string id = "act_" + *bits;
  {
    std::lock_guard lock(browser_mu_);
    // The address is copied here because it is moved into the notice below. Storing first means
    // the action can already be taken when the notice arrives.
    browser_actions_.push_back({id, url, std::string(kind), std::chrono::steady_clock::now()});
  }
  // Sent after the lock is released, so the channel is never used while the mutex is held.
  if (browser_notices) browser_notices->send(std::move(url));
  return id;
}

std::optional<std::string> AppState::take_browser_action(std::string_view id, Instant now) {
  std::lock_guard lock(browser_mu_);
  expire_browser_actions(now);
  // Every pending id is compared in full, so the time taken tells nothing of
  // how much of a guess was right.
  auto found = browser_actions_.end();
  for (auto it = browser_actions_.begin(); it != browser_actions_.end(); ++it) {
    // The id comparison stands first in the condition on purpose: with the operands swapped, the
    // loop would stop comparing once a match was found.
    if (same_id(it->id, id) && found == browser_actions_.end()) found = it;
  }
  if (found == browser_actions_.end()) return std::nullopt;
  // The address is moved out before the erase, which destroys the entry and invalidates the
  // iterator. Lookup and removal share one lock, so two callers with the same id can't both
  // succeed.
  std::string url = std::move(found->url);
  browser_actions_.erase(found);
  return url;
}

// Only looks: the action stays pending, and the returned id must still be passed to the take
// method to get the address.
std::optional<std::string> AppState::latest_browser_action(std::string_view kind, Instant now) {
  std::lock_guard lock(browser_mu_);
  expire_browser_actions(now);
  const BrowserAction* latest = nullptr;
  for (const auto& a : browser_actions_) {
    // On equal creation times the later entry wins, and as new actions are appended, that is the
    // one added last.
    if (a.kind == kind && (!latest || a.created >= latest->created)) latest = &a;
  }
  if (!latest) return std::nullopt;
  // Returns a copy of the id, since the pointer into the vector is valid only while the lock is
  // held.
  return latest->id;
}

}  // namespace veltrani::api
