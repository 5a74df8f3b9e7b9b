/*
 * Handles the main window's requests about running against a remote server: reporting the state,
 * saving the connection, testing it, and switching to it and back. The commands take the data
 * folder and token store from RemoteCtx in the state registry, check the address, name and token
 * through the remote_config helpers, and pass a refusal on as a sentence. Connecting writes the
 * active flag first and then relaunches, because the running program does not change mode in
 * place. A connection test sends a hello without the token, and sends the token only once that
 * hello has been accepted.
 */
#include "shell/desktop/remote_commands.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::shell::remote {

namespace {

constexpr std::string_view kCommandTarget = "veltrani_shell::remote";
// A hello answer is a few dozen bytes; anything past this is not one.
constexpr std::size_t kHelloCap = 64 * 1024;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Redirects count as failures too: the client follows none, so a 302 arrives here as it is.
bool success(int status) { return status >= 200 && status <= 299; }

// Does nothing when no Relaunch is registered or its function is empty. Settings must be written
// before this call, since the fresh start picks its mode from them.
void restart(const webview::StateRegistry& state) {
  if (auto relaunch = state.get<Relaunch>(); relaunch && relaunch->restart) relaunch->restart();
}

// Whether the device token may go along with the saved address: the token
// is bound to the address it was saved with.
struct TokenChange {
  // Set only after the token store was altered, so that undo leaves an untouched store alone.
  bool changed = false;
  std::optional<std::string> previous;
};

// Rolls the token back when the settings file could not be written after it. With "A" stored
// before and "B" just saved, "A" is put back; with nothing stored before, "B" is removed.
void undo(const TokenStore& tokens, const TokenChange& change) {
  if (!change.changed) return;
  if (change.previous) {
    if (!tokens.set(*change.previous)) logging::warn(kCommandTarget, "the previous device token could not be put back");
  } else {
    tokens.remove();
  }
}

}  // namespace

core::Json status_json(const std::optional<RemoteConfig>& config, bool token_saved, bool keychain,
                       const std::optional<RemoteSession>& session) {
  core::Json out = core::Json::object();
  // The mode follows the live session, not the saved active flag, so the two can differ until a
  // restart.
  out["mode"] = session ? "remote" : "local";
  if (config) {
    core::Json c = core::Json::object();
    c["url"] = config->url;
    c["deviceName"] = config->device_name;
    c["active"] = config->active;
    out["config"] = std::move(c);
  } else {
    out["config"] = nullptr;
  }
  out["tokenSaved"] = token_saved;
  out["storage"] = keychain ? "keychain" : "file";
  if (session) {
    core::Json s = core::Json::object();
    s["name"] = session->host;
    s["url"] = session->base_url;
    out["server"] = std::move(s);
  } else {
    out["server"] = nullptr;
  }
  return out;
}

// Reads the file and the token store afresh on each call, which lets remote_save use it as its
// answer right after writing.
Answer status_now(const webview::StateRegistry& state) {
  auto ctx = state.get<RemoteCtx>();
  if (!ctx) return fail(kStillStarting);
  auto config = read_config(ctx->data_dir);
  auto session = remote_session(state);
  bool token_saved = ctx->tokens.get().has_value();
  return status_json(config, token_saved, ctx->tokens.keychain(), session);
}

core::Json TestOutcome::to_json() const {
  core::Json out = core::Json::object();
  out["outcome"] = outcome;
  // Missing values are written as null instead of being left out, so the keys are the same for
  // every outcome.
  out["serverVersion"] = server_version ? core::Json(*server_version) : core::Json(nullptr);
  out["clientVersion"] = std::string(config::kVersion);
  out["error"] = error ? core::Json(*error) : core::Json(nullptr);
  return out;
}

TestOutcome judge_hello(const core::Json& hello) {
  TestOutcome out;
  if (hello.is_object()) {
    // Taken before the app check, so the version is also reported for a "not_veltrani" or
    // "mismatch" answer.
    auto version = hello.find("version");
    if (version != hello.end() && version->is_string()) out.server_version = version->get<std::string>();
  }
  auto app = hello.is_object() ? hello.find("app") : hello.end();
  if (!hello.is_object() || app == hello.end() || !app->is_string() || app->get<std::string>() != "veltrani") {
    out.outcome = "not_veltrani";
    return out;
  }
  // Stays empty when apiCompat is missing or neither a number nor a string, which ends as
  // "mismatch". The number 1 and the string "1" both give "ok"; 2 gives "mismatch".
  std::string compat;
  auto level = hello.find("apiCompat");
  if (level != hello.end()) {
    // A number in its usual decimal form: 1.0 is not "1".
    if (level->is_number()) compat = core::dump_compact(*level).value_or("");
    else if (level->is_string()) compat = level->get<std::string>();
  }
  out.outcome = compat == "1" ? "ok" : "mismatch";
  return out;
}

// The coroutine holds only the pointer, so the caller must keep the client alive until the task
// has finished.
rt::Task<TestOutcome> test_connection(const CoreClient* client, std::optional<std::string> token) {
  TestOutcome out;
  rt::CancellationToken cancel;
  http::Request hello_request = client->request("GET", "/api/remote/hello");
  auto hello = co_await client->send(std::move(hello_request), cancel);
  if (!hello) {
    out.outcome = "unreachable";
    out.error = transport_sentence(hello.error());
    co_return out;
  }
  if (!success(hello->status())) {
    out.outcome = "not_veltrani";
    out.error = fmt::format("The server answered HTTP {} to the hello.", hello->status());
    co_return out;
  }
  auto body = co_await http::read_capped(*hello, kHelloCap);
  // Only a broken stream means the connection failed. Any other read failure, as for a body over
  // the cap, leaves parsed null and so ends as "not_veltrani".
  if (!body && body.error().kind == http::ReadCapError::Kind::Stream) {
    out.outcome = "unreachable";
    out.error = transport_sentence(body.error().cause);
    co_return out;
  }
  core::Json parsed = nullptr;
  if (body) {
    if (auto doc = core::parse_json(*body)) parsed = std::move(*doc);
  }
  out = judge_hello(parsed);
  if (out.outcome != "ok") co_return out;
  // Without a token the second request is pointless, so the test stops here; the server version
  // from the hello is kept.
  if (!token) {
    out.outcome = "unauthorized";
    out.error = "No device token is saved yet.";
    co_return out;
  }

  http::Request check = client->request("GET", "/api/security");
  check.headers.add("Authorization", "Bearer " + *token);
  auto security = co_await client->send(std::move(check), cancel);
  // Only 401 is blamed on the token. Another failing status, say 500, is reported as "unreachable"
  // with the number in the error text.
  if (!security) {
    out.outcome = "unreachable";
    out.error = transport_sentence(security.error());
  } else if (security->status() == 401) {
    out.outcome = "unauthorized";
  } else if (!success(security->status())) {
    out.outcome = "unreachable";
    out.error = fmt::format("The server answered HTTP {}.", security->status());
  } else {
    out.outcome = "ok";
  }
  co_return out;
}

Answer remote_status(std::string_view label, const webview::StateRegistry& state) {
  if (label != "main") return fail(kMainOnly);
  return status_now(state);
}

// Every check on the input comes before the first write, so a rejected address, name or token
// leaves the stored settings as they were.
Answer remote_save(std::string_view label, const webview::StateRegistry& state, const SaveArgs& args) {
  if (label != "main") return fail(kMainOnly);
  auto url = parse_server_url(args.url);
  if (!url) return fail(url.error());
  if (auto refusal = plain_http_check(*url)) return fail(*refusal);
  auto name = validate_device_name(args.device_name);
  if (!name) return fail(name.error());
  std::optional<std::string> token;
  // A blank token field means "keep what is saved", not "clear it".
  if (args.token && !core::utf8::trim(*args.token).empty()) {
    auto valid = validate_token(*args.token);
    if (!valid) return fail(valid.error());
    token = std::move(*valid);
  }
  auto ctx = state.get<RemoteCtx>();
  if (!ctx) return fail(kStillStarting);

  const auto saved = read_config(ctx->data_dir);
  TokenChange change;
  change.previous = ctx->tokens.get();
  if (token) {
    auto stored = ctx->tokens.set(*token);
    if (!stored) return fail(stored.error());
    change.changed = true;
  } else if (change.previous && (!saved || saved->url != url->base_url)) {
    // A token entered for one server is never sent to another.
    ctx->tokens.remove();
    change.changed = true;
  }

  // Saving does not switch modes: the active flag is carried over, and is false for a first
  // connection.
  RemoteConfig config{url->base_url, std::move(*name), saved ? saved->active : false};
  if (!write_config(ctx->data_dir, config)) {
    undo(ctx->tokens, change);
    return fail(kNotSaved);
  }
  return status_now(state);
}

// The label is taken by value because a view could dangle once the coroutine suspends; the
// registry behind the pointer must still exist when the body runs.
rt::Task<Answer> remote_test(std::string label, const webview::StateRegistry* state, std::chrono::milliseconds timeout) {
  if (label != "main") co_return fail(kMainOnly);
  auto ctx = state->get<RemoteCtx>();
  if (!ctx) co_return fail(kStillStarting);
  auto config = read_config(ctx->data_dir);
  auto token = ctx->tokens.get();
  if (!config) co_return fail("Save the server's address first.");
  // read_config checks only that the address is a string, so one edited by hand must pass the same
  // rules as a typed one before any request goes out.
  auto url = parse_server_url(config->url);
  if (!url) co_return fail(url.error());
  if (auto refusal = plain_http_check(*url)) co_return fail(*refusal);
  auto client = http_client(url->base_url, timeout);
  if (!client) {
    // A client that can't be built is a test result for the page, not a failed command.
    TestOutcome none{"unreachable", std::nullopt, std::string(kNoClient)};
    co_return none.to_json();
  }
  // The client lives in this coroutine's frame, so the pointer stays valid across the wait.
  auto outcome = co_await test_connection(&*client, std::move(token));
  co_return outcome.to_json();
}

Answer remote_connect(std::string_view label, const webview::StateRegistry& state) {
  if (label != "main") return fail(kMainOnly);
  auto ctx = state.get<RemoteCtx>();
  if (!ctx) return fail(kStillStarting);
  auto config = read_config(ctx->data_dir);
  if (!config) return fail("Save the server's address first.");
  auto url = parse_server_url(config->url);
  if (!url) return fail(url.error());
  if (auto refusal = plain_http_check(*url)) return fail(*refusal);
  // Checked before the flag is written, so the program isn't relaunched into remote mode without a
  // token.
  if (!ctx->tokens.get()) return fail("Save the device token first.");
  config->active = true;
  if (!write_config(ctx->data_dir, *config)) return fail(kNotSaved);
  logging::info(kCommandTarget, "relaunching into remote mode");
  restart(state);
  return core::Json(nullptr);
}

Answer remote_disconnect(std::string_view label, const webview::StateRegistry& state, bool forget) {
  if (label != "main") return fail(kMainOnly);
  // A program already on its own data has nothing to switch, so only a remote session leads to a
  // restart below.
  const bool remote_now = remote_session(state).has_value();
  auto ctx = state.get<RemoteCtx>();
  if (!ctx) return fail(kStillStarting);
  if (forget) {
    ctx->tokens.remove();
    std::error_code ignored;
    std::filesystem::remove(ctx->data_dir / kConfigFile, ignored);
  } else if (auto config = read_config(ctx->data_dir)) {
    // Without forget, the address, name and token stay saved, so a later connect needs no new
    // input.
    config->active = false;
    if (!write_config(ctx->data_dir, *config)) return fail(kNotSaved);
  }
  if (remote_now) {
    logging::info(kCommandTarget, "relaunching on this computer's own data");
    restart(state);
  }
  return core::Json(nullptr);
}

}  // namespace veltrani::shell::remote
