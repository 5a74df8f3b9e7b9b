/*
 * Finds, downloads and installs a newer release on behalf of the main window. update_check asks
 * the core whether there is one and lets stage put the matching release into the shared
 * UpdaterSlot as candidate; update_download turns the candidate into a staged package;
 * update_install takes the two only when their versions agree, installs and asks for a restart.
 * The three therefore have to run in that order, and the slot's mutex is held only between their
 * waits, never across one. program_app binds these steps to the running app, and a loopback test
 * feed from the environment can redirect them.
 */
#include "shell/desktop/updater.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/semver.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "shell/desktop/config.h"
#include "shell/desktop/server.h"
#include "shell/serve/serve.h"

namespace veltrani::shell::updater {

namespace {

constexpr std::string_view kTarget = "veltrani_shell::updater";
constexpr std::string_view kClientVersion = config::kVersion;
// A check answer or a chat list is small; a longer body counts as no JSON.
constexpr std::size_t kMaxCoreAnswer = 16 << 20;

constexpr std::string_view kNotMain = "only the main window may manage updates";
constexpr std::string_view kShuttingDown = "Veltrani is shutting down.";
constexpr std::string_view kNoUpdate = "No update is ready \xE2\x80\x94 check again.";
constexpr std::string_view kAlreadyDownloading = "The update is already downloading.";
constexpr std::string_view kNotVerified = "The download didn't pass verification, so nothing was installed.";
constexpr std::string_view kNotFinished = "The download didn't finish \xE2\x80\x94 check your connection and try again.";
constexpr std::string_view kNothingVerified = "No verified update is ready \xE2\x80\x94 check again.";
constexpr std::string_view kInstallerAbnormal = "The installer couldn't start.";
constexpr std::string_view kInstallerFailed = "The installer couldn't start \xE2\x80\x94 nothing changed. Try again later.";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Removes each leading "v", so "v1.2.0" and "vv1.2.0" both give "1.2.0". Spaces in front would
// stop it, so same_version trims first.
std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::shared_ptr<UpdaterSlot> slot_of(const UpdaterApp& app) {
  return app.state ? app.state->get<UpdaterSlot>() : nullptr;
}

// A missing key, a value that is no string and an object that is none all give the empty string,
// so callers have a single case to handle.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Answer version_answer(const std::string& version) {
  Json out = Json::object();
  out["version"] = version;
  return out;
}

}  // namespace

std::string_view offer_text(Offer offer) {
  switch (offer) {
    case Offer::Current:
      return "current";
    case Offer::Manual:
      return "manual";
    case Offer::Install:
      return "install";
  }
  return "current";
}

// The parameters are taken by value because they live in the coroutine's frame: app and path must
// still be there when the request resumes, whatever the caller has dropped by then.
rt::Task<Answer> core_get(std::shared_ptr<const UpdaterApp> app, std::string path) {
  std::optional<remote::ApiEndpoint> endpoint = app->endpoint ? app->endpoint() : std::nullopt;
  if (!endpoint) co_return std::unexpected(std::string(kShuttingDown));
  const std::string unreachable =
      endpoint->remote ? "Veltrani couldn't reach your server." : "Veltrani couldn't reach its own core.";
  auto client = remote::http_client(endpoint->base_url);
  if (!client) co_return std::unexpected(unreachable);
  http::Request request = client->request("GET", path);
  // Our client never writes request headers to a log.
  request.headers.add("Authorization", "Bearer " + endpoint->token);
  rt::CancellationToken never;
  auto sent = co_await client->send(std::move(request), never);
  if (!sent) co_return std::unexpected(unreachable);
  auto read = co_await http::read_capped(*sent, kMaxCoreAnswer);
  // Only a broken stream counts as unreachable. A body over the size limit goes on with body left
  // null, so the status still decides the result.
  if (!read && read.error().kind == http::ReadCapError::Kind::Stream) co_return std::unexpected(unreachable);
  Json body;
  if (read) {
    if (auto parsed = core::parse_json(*read)) body = std::move(*parsed);
  }
  const int status = sent->status();
  // A successful status with an unreadable body returns null and no error, so callers test
  // is_object before they look inside.
  if (status >= 200 && status <= 299) co_return body;
  // The core's own error text is passed on when there is one: a 500 with {"error":"disk full"}
  // gives "disk full", and a 500 with any other body gives the general sentence.
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_string()) co_return std::unexpected(error->get<std::string>());
  }
  co_return std::unexpected(std::string("the update check failed"));
}

// Compares as semantic versions when both sides parse, so " v1.2.0" equals "1.2.0"; otherwise the
// trimmed texts must match exactly. An unusual version string can thus still equal itself.
bool same_version(std::string_view a, std::string_view b) {
  a = strip_v(trim(a));
  b = strip_v(trim(b));
  auto pa = core::semver::parse(a);
  auto pb = core::semver::parse(b);
  if (pa && pb) return *pa == *pb;
  return a == b;
}

// Judges the release against this program's version in place of the version the answering server
// compared with. A latest of "v1.3.0" with client "1.2.0" gives updateAvailable true; if either
// side does not parse, it gives false.
Json rebase_check_on_client(Json check, std::string_view client_version) {
  std::string latest = text_of(check, "latest");
  auto parsed_latest = core::semver::parse(strip_v(latest));
  auto parsed_client = core::semver::parse(strip_v(client_version));
  const bool newer = parsed_latest && parsed_client && *parsed_latest > *parsed_client;
  // A null answer becomes an object; one that is neither cannot be
  // rewritten and is taken as no update.
  if (!check.is_object()) check = Json::object();
  check["current"] = std::string(client_version);
  check["updateAvailable"] = newer;
  return check;
}

std::string configured_pubkey(const UpdaterApp& app) {
  if (!app.plugin_settings.is_object()) return {};
  auto section = app.plugin_settings.find("updater");
  if (section == app.plugin_settings.end()) return {};
  return text_of(*section, "pubkey");
}

// A percentage needs a known total above zero; otherwise percent is null, which on_chunk takes as
// its sign to count blocks instead.
Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json out = Json::object();
  out["downloaded"] = downloaded;
  out["total"] = total ? Json(*total) : Json();
  if (total && *total > 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates where multiplying by 100 would wrap around. Then 50 of 200 gives 5000 / 200 = 25,
    // and 300 of 200 gives 150, which the next line cuts to 100.
    const std::uint64_t product = downloaded > kMax / 100 ? kMax : downloaded * 100;
    out["percent"] = std::min<std::uint64_t>(product / *total, 100);
  } else {
    out["percent"] = Json();
  }
  return out;
}

// Decides which chunks are worth an event. With a known total it sends when the whole percent
// changes: of 1000 bytes, chunks reaching 10, 15 and 20 send 1, nothing and 2. Without one it
// sends when the count enters a new block.
std::optional<Json> ProgressThrottle::on_chunk(std::uint64_t n, std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping, so the count never goes backwards.
  count_ = n > kMax - count_ ? kMax : count_ + n;
  Json payload = progress_payload(count_, total);
  const Json& percent = payload["percent"];
  if (percent.is_number()) {
    const auto now = percent.get<std::uint64_t>();
    const bool send = !last_percent_ || *last_percent_ != now;
    last_percent_ = now;
    if (send) return payload;
    return std::nullopt;
  }
  // Forgotten here so that the first percentage after a stretch without a total is sent even if it
  // equals the last one.
  last_percent_.reset();
  const std::uint64_t previous = count_ >= n ? count_ - n : 0;
  // Integer division numbers the blocks. If a block were 100 bytes, going from 90 to 110 would
  // change 0 into 1 and send, while 110 to 150 would stay in block 1.
  if (previous / kProgressBlock != count_ / kProgressBlock) return payload;
  return std::nullopt;
}

// Lets the signed updater look at its own feed and, if that agrees with the core's answer, stores
// the release as candidate. An error means the updater could not be built or could not check;
// false means nothing was stored. update_check turns both into the manual offer.
rt::Task<std::expected<bool, UpdaterError>> stage(std::shared_ptr<const UpdaterApp> app, std::string latest) {
  auto built = app->build_updater ? app->build_updater()
                                  : std::expected<veltrani::updater::Updater, UpdaterError>(std::unexpected(
                                        UpdaterError{UpdaterError::Kind::Config, "no updater"}));
  if (!built) co_return std::unexpected(built.error());
  const veltrani::updater::Updater framework = std::move(*built);
  rt::CancellationToken never;
  auto checked = co_await framework.check(never);
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return false;
  Update update = std::move(**checked);
  // The core's check and the updater's manifest are separate sources. Going on when they differ
  // would install another version than the one shown to the user.
  if (!same_version(update.version, latest)) {
    logging::warn(kTarget, "updater manifest and update check disagree; not staging",
                  {{"updater", update.version}, {"feed", latest}});
    co_return false;
  }
  if (app->loopback_packages_only && !is_loopback_https(update.url)) {
    logging::warn(kTarget, "the test release feed names a package off this machine; not staging");
    co_return false;
  }
  auto slot = slot_of(*app);
  if (!slot) co_return false;
  std::lock_guard lock(slot->mutex);
  // A package downloaded for another version is dropped, while one for this version stays, so a
  // repeated check does not force a second download.
  if (slot->staged && !same_version(slot->staged->version, update.version)) slot->staged.reset();
  slot->candidate = std::move(update);
  co_return true;
}

rt::Task<Answer> update_check(std::shared_ptr<const UpdaterApp> app, std::string label) {
  if (label != "main") co_return std::unexpected(std::string(kNotMain));
  std::string path = "/api/updates/check";
  auto got = co_await core_get(app, std::move(path));
  if (!got) co_return std::unexpected(got.error());
  Json check = std::move(*got);
  // The answer came from a server, so its verdict on what is newer is replaced with one for this
  // program.
  if (app->remote_mode && app->remote_mode()) check = rebase_check_on_client(std::move(check), kClientVersion);
  // Trimmed so that a key made only of white space counts as none. Without a key the offer can be
  // no more than manual.
  const std::string key(trim(configured_pubkey(*app)));
  Offer offer = Offer::Current;
  if (check.is_object()) {
    auto available = check.find("updateAvailable");
    if (available != check.end() && available->is_boolean() && available->get<bool>()) {
      offer = key.empty() ? Offer::Manual : Offer::Install;
    }
  }
  if (offer == Offer::Install) {
    std::string latest = text_of(check, "latest");
    // The slot is changed inside stage, which locks it itself; the mutex must not be held around
    // this call.
    auto staged = co_await stage(app, std::move(latest));
    if (!staged) {
      logging::warn(kTarget, "the signed updater could not use the release feed; download link only",
                    {{"error", staged.error().message()}});
    }
    if (!staged || !*staged) offer = Offer::Manual;
  }
  // Clears what an earlier check left, so update_download and update_install refuse whenever the
  // latest offer was not install. A staged package stays and can be used again once a check names
  // its version.
  if (offer != Offer::Install) {
    if (auto slot = slot_of(*app)) {
      std::lock_guard lock(slot->mutex);
      slot->candidate.reset();
    }
  }
  Json out = Json::object();
  out["offer"] = std::string(offer_text(offer));
  out["check"] = std::move(check);
  co_return out;
}

rt::Task<Answer> update_download(std::shared_ptr<const UpdaterApp> app, std::string label) {
  if (label != "main") co_return std::unexpected(std::string(kNotMain));
  auto slot = slot_of(*app);
  if (!slot) co_return std::unexpected(std::string(kNoUpdate));
  Update candidate;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->candidate) co_return std::unexpected(std::string(kNoUpdate));
    // Copied because the download runs without the mutex and a check may replace the slot's
    // candidate in the meantime.
    candidate = *slot->candidate;
    // Tested before the downloading flag: a finished package of this version answers at once,
    // without any network traffic.
    if (slot->staged && same_version(slot->staged->version, candidate.version)) co_return version_answer(candidate.version);
    if (slot->downloading) co_return std::unexpected(std::string(kAlreadyDownloading));
    // Set under the same lock that found it clear, so two calls cannot both start a download.
    slot->downloading = true;
  }
  // Starts as an error so that each way through the code below leaves a definite result for the
  // common ending.
  std::expected<std::string, UpdaterError> downloaded = std::unexpected(UpdaterError{UpdaterError::Kind::Config, "no updater"});
  auto built = app->build_updater ? app->build_updater() : std::expected<veltrani::updater::Updater, UpdaterError>(std::unexpected(downloaded.error()));
  if (!built) {
    downloaded = std::unexpected(built.error());
  } else {
    const veltrani::updater::Updater framework = std::move(*built);
    auto throttle = std::make_shared<ProgressThrottle>();
    // The callback shares ownership of app and throttle, so both last as long as it does, and the
    // running byte count is kept from chunk to chunk.
    veltrani::updater::ChunkCallback on_chunk = [app, throttle](std::size_t n, std::optional<std::uint64_t> total) {
      auto payload = throttle->on_chunk(n, total);
      if (!payload || !app->emit_main) return;
      auto text = core::dump_compact(*payload);
      if (text) app->emit_main(kProgressEvent, std::move(*text));
    };
    rt::CancellationToken never;
    downloaded = co_await framework.download(candidate, std::move(on_chunk), never);
  }
  std::lock_guard lock(slot->mutex);
  // Both the failed build and the finished download come through here, so a failure leaves the
  // flag clear and the user can try again.
  slot->downloading = false;
  if (downloaded) {
    // Stored under the version it was downloaded for. If a check has changed the candidate since,
    // update_install sees two different versions and refuses.
    slot->staged = StagedPackage{candidate.version, std::make_shared<const std::string>(std::move(*downloaded))};
    co_return version_answer(candidate.version);
  }
  logging::warn(kTarget, "update download/verification failed",
                {{"error", downloaded.error().message()}, {"version", candidate.version}});
  // A failed signature gets a message of its own, because trying again over a better connection
  // would not cure it.
  co_return std::unexpected(std::string(downloaded.error().is_signature() ? kNotVerified : kNotFinished));
}

rt::Task<Answer> update_install(std::shared_ptr<const UpdaterApp> app, std::string label) {
  if (label != "main") co_return std::unexpected(std::string(kNotMain));
  const bool remote = app->remote_mode && app->remote_mode();
  // Installing ends in a restart, which would cut off a chat turn running in this process's core.
  // With a remote session the chat list is not asked for.
  if (!remote) {
    std::string path = "/api/chats";
    auto chats = co_await core_get(app, std::move(path));
    if (!chats) co_return std::unexpected(chats.error());
    if (chats->is_object()) {
      auto list = chats->find("chats");
      if (list != chats->end() && list->is_array()) {
        for (const auto& chat : *list) {
          // Entries of an unexpected shape are passed over; only an explicit busy true stops the
          // installation.
          if (!chat.is_object()) continue;
          auto busy = chat.find("busy");
          if (busy != chat.end() && busy->is_boolean() && busy->get<bool>()) {
            co_return std::unexpected(std::string("turn_running"));
          }
        }
      }
    }
  }
  Update candidate;
  std::shared_ptr<const std::string> bytes;
  {
    auto slot = slot_of(*app);
    if (!slot) co_return std::unexpected(std::string(kNothingVerified));
    std::lock_guard lock(slot->mutex);
    // Both halves must be present and of one version: the candidate describes the release, the
    // staged package holds its bytes.
    if (!slot->candidate || !slot->staged || !same_version(slot->candidate->version, slot->staged->version)) {
      co_return std::unexpected(std::string(kNothingVerified));
    }
    candidate = *slot->candidate;
    // Sharing the bytes avoids copying the package and keeps it alive if a check empties the slot
    // during the installation.
    bytes = slot->staged->bytes;
  }
  if (!remote && !(app->state && app->state->get<server::ServerState>())) {
    co_return std::unexpected(std::string(kShuttingDown));
  }
  logging::info(kTarget, "installing update", {{"version", candidate.version}});
  // Runs on a blocking thread with its own copies. The bytes are verified once more right before
  // install, so nothing is written unless this check passes too.
  auto work = [app, candidate, bytes]() -> std::expected<std::filesystem::path, UpdaterError> {
    if (!app->build_updater) return std::unexpected(UpdaterError{UpdaterError::Kind::Config, "no updater"});
    auto framework = app->build_updater();
    if (!framework) return std::unexpected(framework.error());
    if (auto verified = framework->verify(candidate, *bytes); !verified) return std::unexpected(verified.error());
    return framework->install(candidate, *bytes);
  };
  // Three outcomes are kept apart: empty when the work threw, an error when it reported failure,
  // and otherwise the path of the program to start.
  std::optional<std::expected<std::filesystem::path, UpdaterError>> installed;
  try {
    installed = co_await rt::spawn_blocking(std::move(work));
  } catch (...) {
    installed.reset();
  }
  if (!installed) co_return std::unexpected(std::string(kInstallerAbnormal));
  if (!*installed) {
    logging::warn(kTarget, "update install failed", {{"error", installed->error().message()}});
    co_return std::unexpected(std::string(kInstallerFailed));
  }
  // Reached only after a successful installation; the path tells the restart which program to
  // start.
  if (app->restart) app->restart(**installed);
  co_return Json();
}

// Written by the installation and read through get, possibly on different threads, so both lock
// and get returns a copy.
void RestartTarget::set(std::filesystem::path program) {
  std::lock_guard lock(mutex_);
  program_ = std::move(program);
}

std::optional<std::filesystem::path> RestartTarget::get() const {
  std::lock_guard lock(mutex_);
  return program_;
}

// The callbacks keep app by reference, so the result and whatever still holds it must not outlive
// app.
std::shared_ptr<UpdaterApp> program_app(webview::App& app) {
  auto out = std::make_shared<UpdaterApp>();
  out->state = &app.state();
  out->endpoint = [&app] { return remote::api_endpoint(app.state()); };
  out->remote_mode = [&app] { return remote::remote_session(app.state()).has_value(); };
  out->plugin_settings = plugin_settings();
  out->loopback_packages_only = test_feed().has_value();
  // Each call builds a fresh Updater from settings captured once, so stage, download and install
  // share no updater state.
  out->build_updater = [plugins = out->plugin_settings] {
    const auto& test = test_feed();
    return build_from_settings(plugins, running_installation(), test ? test->trust_pem : std::string());
  };
  out->emit_main = [&app](std::string_view event, std::string payload) {
    // Progress arrives on a download thread, so the event is handed to the app's own loop. The
    // name is copied because the view may be gone by then, and the window is looked up only when
    // the task runs, so a closed one is skipped.
    app.post([&app, event = std::string(event), payload = std::move(payload)] {
      if (auto window = app.window("main")) window->emit(event, payload);
    });
  };
  out->restart = [&app](std::filesystem::path program) {
    // The target is stored before the restart is requested, so that it is there when the ending
    // program asks what to start.
    if (auto target = app.state().get<RestartTarget>()) target->set(std::move(program));
    if (auto relaunch = app.state().get<remote::Relaunch>(); relaunch && relaunch->restart) relaunch->restart();
  };
  return out;
}

Json plugin_settings() {
  const auto settings = config::updater_settings();
  Json updater = Json::object();
  updater["endpoints"] = settings.endpoints;
  updater["pubkey"] = settings.pubkey;
  if (const auto& test = test_feed()) {
    // The test feed replaces the built-in addresses entirely instead of joining them. The built-in
    // key remains unless the test brings its own.
    updater["endpoints"] = Json::array({test->feed});
    if (!test->pubkey.empty()) updater["pubkey"] = test->pubkey;
  }
  updater["requireSignedVersion"] = settings.require_signed_version;
  Json windows = Json::object();
  windows["installMode"] = settings.windows_install_mode;
  updater["windows"] = std::move(windows);
  Json out = Json::object();
  out["updater"] = std::move(updater);
  return out;
}

std::optional<Installation> running_installation() {
  // Worked out on the first call and kept, so later calls agree with it even if an installation
  // has replaced the program file since.
  static const std::optional<Installation> installation = []() -> std::optional<Installation> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Only a program inside a "bin" folder counts as installed: "/opt/v/bin/app" gives the root
    // "/opt/v" and the program "bin/app", while "/home/u/build/app" gives none.
    if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
    return Installation{exe.parent_path().parent_path(), std::filesystem::path("bin") / exe.filename()};
  }();
  return installation;
}

// Turns the JSON settings into the updater's own. A missing or wrongly typed entry is skipped,
// which leaves the default of its field.
std::expected<veltrani::updater::Updater, UpdaterError> build_from_settings(
    const Json& plugins, const std::optional<Installation>& installation, std::string extra_trust_pem) {
  veltrani::updater::Settings settings;
  if (plugins.is_object()) {
    auto section = plugins.find("updater");
    if (section != plugins.end() && section->is_object()) {
      if (auto it = section->find("endpoints"); it != section->end() && it->is_array()) {
        for (const auto& e : *it) {
          if (e.is_string()) settings.endpoints.push_back(e.get<std::string>());
        }
      }
      settings.pubkey = text_of(*section, "pubkey");
      if (auto it = section->find("requireSignedVersion"); it != section->end() && it->is_boolean()) {
        settings.require_signed_version = it->get<bool>();
      }
    }
  }
  veltrani::updater::Environment env;
  env.current_version = std::string(kClientVersion);
  env.is_newer = [](std::string_view feed, std::string_view current) {
    auto f = core::semver::parse(strip_v(feed));
    auto c = core::semver::parse(strip_v(current));
    // A version that does not parse on either side is never newer, so a malformed feed entry
    // cannot start an update.
    return f && c && *f > *c;
  };
  // Without an installation, root and program keep their defaults; the updater is still built.
  if (installation) {
    env.install_root = installation->root;
    env.program = installation->program;
  }
  env.extra_trust_pem = std::move(extra_trust_pem);
  return veltrani::updater::Updater::build(std::move(settings), std::move(env));
}

// The scheme is matched without regard to case, as URLs allow, and the length is checked first so
// that the loop cannot read past the end.
bool is_loopback_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return false;
  }
  // The same address with plain http must pass the stand-in rule.
  return serve::is_loopback_stand_in(std::string("http") + std::string(url.substr(5)));
}

// The feed decides whether the other two variables count: a key or a certificate on its own never
// changes the built-in settings, it only earns a warning. Unset and empty variables are treated
// alike.
std::optional<TestFeed> read_test_feed(const EnvReader& env) {
  auto get = [&env](const char* name) {
    auto value = env(name);
    return value ? *value : std::string();
  };
  TestFeed test{get("VELTRANI_UPDATE_FEED"), get("VELTRANI_UPDATE_PUBKEY"), get("VELTRANI_UPDATE_TRUST_PEM")};
  if (!test.feed.empty() && is_loopback_https(test.feed)) return test;
  if (!test.feed.empty()) {
    logging::warn(kTarget, "VELTRANI_UPDATE_FEED is not an https address on a loopback IP; ignoring it");
  }
  for (const auto& [name, value] : {std::pair{"VELTRANI_UPDATE_PUBKEY", &test.pubkey},
                                    std::pair{"VELTRANI_UPDATE_TRUST_PEM", &test.trust_pem}}) {
    if (!value->empty()) {
      logging::warn(kTarget, fmt::format("{} counts only with a loopback VELTRANI_UPDATE_FEED; ignoring it", name));
    }
  }
  return std::nullopt;
}

// Read once per process, so a later change to the environment has no effect and the warnings
// appear only once. The reference stays valid until the program ends.
const std::optional<TestFeed>& test_feed() {
  static const std::optional<TestFeed> test = read_test_feed([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !core::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
  });
  return test;
}

}  // namespace veltrani::shell::updater
