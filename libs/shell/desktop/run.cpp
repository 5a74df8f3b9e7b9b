#include "shell/desktop/run.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/init.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"
#include "platform/webview/single_instance.h"
#include "shell/desktop/attachments.h"
#include "shell/desktop/commands.h"
#include "shell/desktop/config.h"
#include "shell/desktop/dispatch.h"
#include "shell/desktop/remote.h"
#include "shell/desktop/server.h"
#include "shell/desktop/updater.h"
#include "shell/desktop/verify.h"

namespace veltrani::shell {

namespace {

constexpr std::string_view kTarget = "veltrani_shell";

// The per-user folder for the running program's hand-over socket:
// $XDG_RUNTIME_DIR, else the user's cache folder.
std::optional<std::filesystem::path> runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::filesystem::path(dir) / config::kIdentifier;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return std::filesystem::path(cache) / config::kIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".cache" / config::kIdentifier;
  }
  return std::nullopt;
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

RunOutcome run() {
  // The log first, so that everything after it is recorded.
  std::mutex guard_mutex;
  std::optional<logging::LogGuard> guard = logging::init(commands::logs_dir(), false);
  auto flush_log = [&] {
    std::optional<logging::LogGuard> taken;
    std::lock_guard lock(guard_mutex);
    taken.swap(guard);
  };
  auto fail = [&](const std::string& error) {
    logging::error(kTarget, "the shell could not start", {{"error", error}});
    say("Veltrani could not start: " + error + "\n");
    flush_log();
    return RunOutcome{1, false, {}};
  };

  auto page_host = std::make_shared<ShellPageHost>();
  auto inbox = std::make_shared<ReportInbox>();
  std::shared_ptr<agents::subagents::VerifyRunner> runner =
      std::make_shared<HiddenWebviewVerify>(page_host, 2000, 0, inbox, std::chrono::seconds(25));

  auto created = webview::App::create(std::string(config::kIdentifier));
  if (!created) return fail(created.error().text);
  // Like the core's runtime below, the host is left to the process's end:
  // tearing its web views down could only race what they still run.
  webview::App& app = *created->release();

  // A second start hands over to the running program and ends.
  std::optional<webview::SingleInstance> instance;
  if (auto folder = runtime_folder()) {
    auto acquired = webview::SingleInstance::acquire(*folder);
    if (!acquired) {
      logging::warn(kTarget, "no single-instance guard", {{"error", acquired.error().text}});
    } else if (!*acquired) {
      logging::info(kTarget, "handed the start over to the running Veltrani");
      flush_log();
      return RunOutcome{0, false, {}};
    } else {
      instance.emplace(std::move(**acquired));
      app.watch_fd(instance->listen_fd(), [&app, &instance] {
        if (instance->accept_one()) commands::focus_main(app);
      });
    }
  }

  app.state().manage(inbox);
  app.register_scheme("velverify", [page_host](const std::string& label, const std::string&) {
    return page_host->protocol_response(label);
  });
  // The program's own copy of the user interface, on the app scheme once
  // remote mode names its folder.
  auto ui = std::make_shared<remote::UiAssets>();
  app.state().manage(ui);
  auto assets = std::make_shared<remote::BundledUi>(ui, std::make_unique<remote::NoAssets>());
  app.register_cors_scheme(std::string(remote::kAppScheme), [assets](const std::string&, const std::string& uri) {
    return remote::serve_app_scheme(*assets, uri);
  });
  // Switching between this computer and a server: the normal exit path,
  // then a fresh start that boots into the saved mode.
  app.state().manage(std::make_shared<remote::Relaunch>(remote::Relaunch{[&app] {
    app.post([&app] {
      app.request_restart();
      app.exit(0);
    });
  }}));
  // The updater: its slot, what its commands reach, and the tree an
  // earlier update replaced, which goes now.
  if (auto installation = updater::running_installation()) veltrani::updater::remove_old_trees(installation->root);
  app.state().manage(std::make_shared<updater::UpdaterSlot>());
  app.state().manage(updater::program_app(app));
  app.state().manage(std::make_shared<updater::RestartTarget>());
  app.permissions().set_known(config::known_commands());
  auto verify_grants = config::grants_of(config::verify_capability());
  if (!verify_grants) return fail(verify_grants.error());
  for (auto& g : *verify_grants) app.permissions().add(std::move(g));
  app.set_command_handler([&app](webview::Call call) {
    auto opener = app.opener();
    return dispatch(call, app.state(), *opener);
  });

  // The core's runtime. It is never torn down: a core that ignores its
  // cancellation must not hold up the exit (the caller ends the process).
  auto* runtime = new rt::Runtime(std::max(2u, std::thread::hardware_concurrency()), 4);
  // The window commands that wait on files, the keyring or the network run on it.
  app.state().manage(std::shared_ptr<rt::Runtime>(runtime, [](rt::Runtime*) {}));
  app.state().manage(std::make_shared<attachments::Service>(attachments::Service{app.opener()}));

  auto ran = app.run([&]() -> std::expected<void, webview::Error> {
    page_host->attach(app);
    auto booted = server::boot(app, *runtime, runner);
    if (!booted) return std::unexpected(webview::Error{booted.error()});
    return {};
  });
  if (!ran) {
    server::shutdown(app.state(), *runtime);
    return fail(ran.error().text);
  }
  server::shutdown(app.state(), *runtime);
  logging::info(kTarget, "stopped");
  flush_log();
  auto target = app.state().get<updater::RestartTarget>();
  return RunOutcome{*ran, app.restart_requested(), target ? target->get().value_or("") : std::filesystem::path()};
}

}  // namespace veltrani::shell
