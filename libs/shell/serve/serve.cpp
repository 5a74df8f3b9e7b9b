/*
 * Turns the program's arguments into a server run or a single device command. dispatch parses
 * them, hands a device action straight to run_device_action, and otherwise starts logging and a
 * runtime and blocks on serve. serve prepares the data folder, takes its lock, sweeps leftovers
 * and builds the configuration; run_core then holds the core from its start to its stop. The order
 * matters: the lock comes before the sweep, the sweep before the core, and at the end the listener
 * stops before the core does.
 */
#include "shell/serve/serve.h"
#include "shell/serve/leftovers.h"

#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api/api.h"
#include "core/utf8.h"
#include "logging/init.h"
#include "logging/log.h"
#include "platform/rt/join.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/signals.h"
#include "providers/chatgpt/oauth.h"
#include "store/secrets/secret_store.h"

namespace veltrani::shell::serve {

namespace {

constexpr std::string_view kTarget = "veltrani_shell::serve";
constexpr auto kCoreStopWait = std::chrono::seconds(5);

// Flushes after each text, so that a banner or token shows at once even when the output is a pipe,
// which stdio buffers in blocks.
void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// A value that is not valid UTF-8 reads as unset. An empty value is returned as it is, so a caller
// for whom empty means unset must check for that itself.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

// The ChatGPT account's addresses, which tests point at loopback stand-ins
// as ANTHROPIC_BASE_URL points the Messages API at its fake.
providers::chatgpt::OAuthEndpoints chatgpt_endpoints() {
  auto endpoints = providers::chatgpt::OAuthEndpoints::defaults();
  // Each entry pairs a variable with the field it overrides in the local `endpoints`. The settings
  // are judged one by one: if the issuer is refused and the API base accepted, the issuer keeps
  // its default and the base is replaced.
  const std::pair<const char*, std::string*> settings[] = {{"VELTRANI_CHATGPT_ISSUER", &endpoints.issuer},
                                                           {"VELTRANI_CHATGPT_API_BASE", &endpoints.api_base}};
  for (const auto& [name, field] : settings) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    if (!is_loopback_stand_in(*value)) {
      // The value itself is not logged: it may hold a password.
      logging::warn(kTarget, fmt::format("{} is not a plain http address on a loopback IP; ignoring it", name));
      continue;
    }
    *field = *value;
  }
  return endpoints;
}

// Sign-in pages cannot open on a machine without a window: say so, never
// showing the address itself.
rt::Task<void> log_browser_notices(rt::UnboundedChannel<std::string> notices) {
  for (;;) {
    auto notice = co_await notices.recv();
    // An empty result means the channel is closed, which is how serve ends this loop after the
    // core has stopped.
    if (!notice) break;
    logging::warn(kTarget, "a sign-in needs a browser on this machine; run the Veltrani app here to sign in");
  }
}

// The hint names the program as it was started, so that it can be pasted
// whether the program is installed or run from a build tree.
std::string banner(const std::string& url, const std::filesystem::path& data_dir, bool tls, std::size_t devices,
                   std::string_view started_as) {
  return fmt::format(
      "Veltrani server {} listening at {}\n"
      "  data dir:  {}\n"
      "  transport: {}\n"
      "  devices:   {} (add one: {} --add-device <name>)\n"
      "  stop:      Ctrl-C\n",
      kVersion, url, data_dir.string(), tls ? "HTTPS (TLS)" : "plain HTTP (private network only)", devices,
      started_as);
}

// Cancels the core and gives it 5 s to finish; then goes on regardless.
rt::Task<void> stop_core(api::ServerHandle& core) {
  core.cancel.cancel();
  auto finished = core.finished();
  co_await rt::with_timeout(std::move(finished), kCoreStopWait);
}

// From the core's start to its stop: steps that hold the core.
rt::Task<int> run_core(api::ServerConfig config, const ServeCommand& command, const std::filesystem::path& data_dir,
                       const std::string& started_as) {
  auto started = co_await api::serve(std::move(config));
  if (!started) {
    logging::error(kTarget, "the core could not start", {{"error", started.error().message()}});
    co_return 1;
  }
  api::ServerHandle core = std::move(*started);
  // A second reference to the core's state, needed to reach the remote server and the device
  // store. Both exits below reset it before stop_core, so this frame does not keep the state alive
  // while the core winds down.
  auto state = core.state;

  // The third field is the TLS files. It stays empty unless the command carries the pair, and the
  // banner derives its transport line from the same `command.tls`.
  api::ServeRequest request{command.host, command.port, std::nullopt};
  if (command.tls) request.tls = api::TlsFiles{command.tls->first.string(), command.tls->second.string()};
  auto listening = co_await state->remote->server->start(state, std::move(request));
  if (!listening) {
    logging::error(kTarget, listening.error().message());
    say(stderr, "Veltrani could not serve: " + listening.error().message() + "\n");
    // The core is already running here, so a listener that fails to start must still stop it
    // before the exit code is returned.
    state.reset();
    co_await stop_core(core);
    co_return 1;
  }
  // The list serves only the banner's count. If it cannot be read the banner says 0 and the server
  // carries on.
  auto devices = state->remote->device_store->list();
  const core::Json& url = (*listening)["url"];
  say(stdout, banner(url.is_string() ? url.get<std::string>() : std::string(), data_dir, command.tls.has_value(),
                     devices ? devices->size() : 0, started_as));

  // The listener was started above and serves while this coroutine is suspended. After the signal
  // it stops first, so that no new client reaches a core that is being cancelled.
  co_await wait_for_stop();
  logging::info(kTarget, "stopping");
  co_await state->remote->server->stop();
  state.reset();
  co_await stop_core(core);
  co_return 0;
}

}  // namespace

std::optional<std::filesystem::path> resolve_static_dir() {
  if (auto dist = env("VELTRANI_UI_DIST")) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as "no file" instead of
    // throwing. A folder without index.html is warned about and the search goes on to the
    // installed assets.
    if (std::filesystem::is_regular_file(std::filesystem::path(*dist) / "index.html", ec)) return std::filesystem::path(*dist);
    logging::warn(kTarget, "VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring", {{"path", *dist}});
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The first parent_path drops the program's name and the second its folder:
    // /opt/v/bin/veltrani gives /opt/v/share/veltrani/ui-dist.
    auto bundled = exe.parent_path().parent_path() / "share" / "veltrani" / "ui-dist";
    if (std::filesystem::is_regular_file(bundled / "index.html", ec)) return bundled;
  }
  logging::warn(kTarget, "no SPA assets found (resource ui-dist/ or VELTRANI_UI_DIST); the API still serves");
  return std::nullopt;
}

bool is_loopback_stand_in(std::string_view url) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http || !u.has_authority()) return false;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  // This Boost.URL reads "http://127.0.0.1.example.org/" as the host
  // 127.0.0.1 followed by the path ".example.org/", which no URL has: a path
  // after an authority starts with "/". And the host must be the address
  // written plainly.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return false;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback() && u.encoded_host() == u.host_ipv4_address().to_string();
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback() && u.encoded_host() == "[" + u.host_ipv6_address().to_string() + "]";
    default:
      return false;  // a name could resolve anywhere
  }
}

rt::Task<void> wait_for_stop() {
  // A failed registration ends the wait as a signal would.
  std::vector<int> signals{SIGTERM, SIGINT};
  co_await rt::wait_for_signal(std::move(signals));
}

// Both parameters are taken by value so that they live in the coroutine's frame. run_core refers
// to them across its suspensions, which holds because serve awaits it to the end.
rt::Task<int> serve(ServeCommand command, std::string started_as) {
  auto root = data_root(command);
  if (!root) {
    logging::error(kTarget, root.error());
    co_return 2;
  }
  const std::filesystem::path data_dir = *root;
  std::error_code created;
  // The lock file is opened inside this folder, so the folder must exist first. One that already
  // exists is no error.
  std::filesystem::create_directories(data_dir, created);
  if (created) {
    logging::error(kTarget, "cannot create the data directory", {{"path", data_dir.string()}, {"error", created.message()}});
    co_return 1;
  }
  // The lock is a local of this coroutine, so it is held until serve returns, after run_core has
  // finished with the core.
  auto lock = lock_data_dir(data_dir);
  if (!lock) {
    logging::error(kTarget, lock.error().message());
    say(stderr, "Veltrani could not serve: " + lock.error().message() + "\n");
    co_return 1;
  }
  sweep_at_start(data_dir);

  auto config = api::ServerConfig::create(data_dir);
  if (auto home = home_folder()) config.home_dir = *home;
  config.chatgpt_endpoints = chatgpt_endpoints();
  config.ui_dist = resolve_static_dir();
  config.update_check = api::UpdateCheckConfig::create(std::string(kVersion));
  config.secrets = store::SecretStore::select_os();
  config.claude.apply_env_override();
  // The configuration and the logging task get copies of this handle to one shared channel, so
  // closing it through `notices` below ends the task's loop.
  rt::UnboundedChannel<std::string> notices;
  config.browser_notices = notices;
  auto ex = co_await boost::asio::this_coro::executor;
  auto notice_task = rt::spawn_joinable(ex, log_browser_notices(notices));

  int code = co_await run_core(std::move(config), command, data_dir, started_as);
  // The core drops its sending half without closing the channel.
  notices.close();
  // Lets the task log notices still queued, but for no more than a second, so that it cannot hold
  // up the exit.
  co_await notice_task.join_for(std::chrono::seconds(1));
  co_return code;
}

int run_device_action(const ServeCommand& command, std::FILE* out) {
  auto root = data_root(command);
  if (!root) {
    say(out, root.error() + "\n");
    return 2;
  }
  if (!command.action) return 2;
  auto store = api::DeviceStore::in_data_dir(*root);
  const Action& action = *command.action;
  switch (action.kind) {
    case Action::Kind::Add: {
      auto added = store->add(action.name);
      if (!added) {
        say(out, added.error().message() + "\n");
        return 1;
      }
      // Reports the name as the store kept it, not as it was typed: " Phone " is shown as "Phone".
      // The plain token goes to `out` and is not logged here.
      say(out, "Added device " + core::utf8::debug_quoted(added->name) +
                   ". Its token (shown ONCE \xE2\x80\x94 copy it now):\n\n  " + added->token.expose() +
                   "\n\nEnter it in Settings \xE2\x86\x92 Advanced \xE2\x86\x92 Remote server on that device.\n");
      return 0;
    }
    case Action::Kind::List: {
      auto listed = store->list();
      if (!listed) {
        say(out, listed.error().message() + "\n");
        return 1;
      }
      // An empty list is a success with a hint, so it still exits with 0.
      if (listed->empty()) say(out, "No devices. Add one with: veltrani --serve --add-device <name>\n");
      for (const auto& d : *listed) {
        say(out, d.name + "\tcreated " + d.created_at + "\tlast seen " + d.last_seen_at.value_or("never") + "\n");
      }
      return 0;
    }
    case Action::Kind::Revoke: {
      auto revoked = store->revoke(action.name);
      if (!revoked) {
        say(out, revoked.error().message() + "\n");
        return 1;
      }
      say(out, "Revoked device " + core::utf8::debug_quoted(*revoked) + ". Its token no longer works.\n");
      return 0;
    }
  }
  // Each case above returns, so only a kind outside those three gets here.
  return 2;
}

std::optional<int> dispatch(const std::vector<std::string>& args, std::string started_as) {
  auto parsed = parse(args);
  if (std::holds_alternative<NotServerMode>(parsed)) return std::nullopt;
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    say(stderr, error->message + "\n");
    return 2;
  }
  auto& command = std::get<ServeCommand>(parsed);
  // Device commands finish before logging and the runtime are set up; their only output is the
  // given stream.
  if (command.action) return run_device_action(command, stdout);

  std::optional<std::filesystem::path> logs;
  // Without a data folder `logs` stays empty and the run goes on; serve resolves the folder again,
  // logs the error and returns 2.
  if (auto root = data_root(command)) logs = *root / "logs";
  // Declared before the runtime, so the guard is destroyed after it and is still there while the
  // runtime shuts down.
  auto guard = logging::init(logs, true);
  std::optional<rt::Runtime> runtime;
  try {
    // hardware_concurrency may return 0 when the count is unknown: 0 and 1 both give 2 threads, 8
    // gives 8. The optional lets the constructor's exception be caught while the runtime itself
    // outlives the try block.
    runtime.emplace(std::max(2u, std::thread::hardware_concurrency()), 4);
  } catch (const std::exception& e) {
    say(stderr, std::string("Veltrani could not start its runtime: ") + e.what() + "\n");
    return 1;
  }
  int code = runtime->block_on(serve(std::move(command), std::move(started_as)));
  runtime->shutdown();
  return code;
}

}  // namespace veltrani::shell::serve
