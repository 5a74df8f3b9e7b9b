/*
 * Runs the command-line program briefly to ask two things: its version and whether it is signed
 * in. Both questions go through run_probe, which keeps a bounded part of stdout and gives up after
 * kProbeTimeout; the callers turn its four outcomes into their own results. A failed version check
 * becomes an InstallState, while a failed auth check becomes a BridgeError. The functions ending
 * in _in take a ready environment, and the others clean the process's own and pass it to them.
 */
#include "bridge/probe.h"

#include <boost/asio/this_coro.hpp>

#include "bridge/env.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/semver.h"
#include "core/utf8.h"
#include "platform/rt/child.h"
#include "platform/rt/race.h"

namespace veltrani::bridge::probe {

namespace fs = std::filesystem;

namespace {

// The version word is in the first bytes; more output is read and dropped.
constexpr std::size_t kVersionBytes = 4096;
// An auth status is a small object; a larger answer cannot be one.
constexpr std::size_t kAuthBytes = 1 << 20;

// System errors take their wording from IoError, so they read like the other I/O messages; other
// categories supply their own text.
std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return core::IoError::from_errno(ec.value()).message();
  return ec.message();
}

struct Output {
  std::string out;
  rt::ExitStatus status;
};

// Reads stdout to its end and waits for the exit; the child stays with the
// caller, who drops (kills) it should this be abandoned.
rt::Task<std::expected<Output, std::error_code>> collect(rt::PipeReader out, rt::Task<rt::ExitStatus> exited,
                                                         std::size_t keep) {
  // Read to the end before waiting for the exit: a program that fills the pipe blocks until
  // someone reads, and would otherwise never get to exit.
  auto text = co_await out.read_to_end(keep);
  if (!text) co_return std::unexpected(text.error());
  auto status = co_await std::move(exited);
  co_return Output{std::move(*text), status};
}

// The output is meaningful only for Done and the error only for StartFailed and WaitFailed; a
// timeout carries neither.
struct Ran {
  enum class Kind { Done, StartFailed, TimedOut, WaitFailed } kind;
  Output output;
  std::error_code error;
};

rt::Task<Ran> run_probe(fs::path program, std::vector<std::string> args, EnvMap env, std::size_t keep) {
  rt::Command command;
  command.program = program.string();
  command.args = std::move(args);
  command.env.emplace(env.begin(), env.end());
  command.in = rt::Stdio::Null;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Null;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = rt::Child::spawn(ex, command);
  if (!child) co_return Ran{Ran::Kind::StartFailed, {}, child.error()};
  auto out = child->take_stdout();
  // One time limit covers both the reading and the wait for the exit. The result has two layers:
  // the outer is empty on a timeout, the inner holds a read error.
  auto got = co_await rt::with_timeout(collect(std::move(*out), child->wait(), keep), kProbeTimeout);
  if (!got) co_return Ran{Ran::Kind::TimedOut, {}, {}};  // the child is killed as it goes
  if (!*got) co_return Ran{Ran::Kind::WaitFailed, {}, got->error()};
  co_return Ran{Ran::Kind::Done, std::move(**got), {}};
}

// The first run of characters between Unicode white space.
std::string first_word(std::string_view bytes) {
  // Invalid bytes are replaced before decoding, so a character split by the cut at 4096 bytes does
  // no harm.
  std::string text = core::utf8::lossy(bytes.substr(0, std::min(bytes.size(), kVersionBytes)));
  std::string_view s(text);
  // For " 1.2.3 (x)", start becomes 1 and end 6, which gives "1.2.3". If no space follows the
  // word, end stays at the end of the text.
  std::size_t pos = 0, start = std::string_view::npos, end = s.size();
  while (pos < s.size()) {
    std::size_t at = pos;
    auto c = core::utf8::decode_next(s, pos);
    bool space = c && core::utf8::is_white_space(*c);
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      end = at;
      break;
    }
  }
  // Nothing but white space gives an empty word, which check_install_in then reports as output
  // that did not parse.
  if (start == std::string_view::npos) return {};
  return std::string(s.substr(start, end - start));
}

InstallState unchecked(std::string detail) { return InstallState{InstallState::VersionUnchecked{std::move(detail)}}; }
BridgeError setup(std::string detail) { return BridgeError{BridgeError::Setup{std::move(detail)}}; }

}  // namespace

rt::Task<InstallState> check_install(fs::path cli_path, std::string pinned_version) {
  auto vars = env::process_env();
  co_return co_await check_install_in(std::move(cli_path), std::move(pinned_version),
                                      env::sanitized_env(vars, std::nullopt));
}

rt::Task<InstallState> check_install_in(fs::path cli_path, std::string pinned_version, EnvMap env) {
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined does not throw and counts as not
  // found.
  if (!fs::is_regular_file(cli_path, ec)) co_return InstallState{InstallState::NotFound{}};
  // The pin is checked before the program is started, so a bad pin costs no run.
  auto pinned = core::semver::parse(pinned_version);
  if (!pinned) co_return unchecked("app pin is not a semver: " + pinned.error());
  std::vector<std::string> args = {"--version"};
  auto ran = co_await run_probe(cli_path, std::move(args), env, kVersionBytes);
  switch (ran.kind) {
    case Ran::Kind::StartFailed:
      co_return unchecked("could not run version check: " + os_error(ran.error));
    case Ran::Kind::TimedOut:
      co_return unchecked("version check timed out");
    case Ran::Kind::WaitFailed:
      co_return unchecked("version check failed: " + os_error(ran.error));
    case Ran::Kind::Done:
      break;
  }
  // Checked before the output is parsed, so text printed by a failed run is not taken for a
  // version.
  if (!ran.output.status.success()) {
    co_return unchecked("version check exited " + ran.output.status.to_string());
  }
  auto found = core::semver::parse(first_word(ran.output.out));
  if (!found) co_return unchecked("version output did not parse");
  if (*found == *pinned) co_return InstallState{InstallState::MeetsMinimum{found->to_string()}};
  co_return InstallState{InstallState::UpdateRequired{found->to_string()}};
}

// The folder reaches the program as CLAUDE_CONFIG_DIR, so the answer is about that folder's
// sign-in; without one, an inherited value stays in force.
rt::Task<std::expected<AuthStatus, BridgeError>> auth_status(fs::path cli_path, std::optional<fs::path> config_dir) {
  auto vars = env::process_env();
  co_return co_await auth_status_in(std::move(cli_path), env::sanitized_env(vars, config_dir));
}

rt::Task<std::expected<AuthStatus, BridgeError>> auth_status_in(fs::path cli_path, EnvMap env) {
  std::vector<std::string> args = {"auth", "status", "--json"};
  auto ran = co_await run_probe(cli_path, std::move(args), env, kAuthBytes);
  switch (ran.kind) {
    case Ran::Kind::StartFailed:
      // Failing to start has an error kind of its own; a timeout or a failed read is reported as a
      // Setup error.
      co_return std::unexpected(BridgeError{BridgeError::SpawnFailed{os_error(ran.error)}});
    case Ran::Kind::TimedOut:
      co_return std::unexpected(setup("auth status probe timed out"));
    case Ran::Kind::WaitFailed:
      co_return std::unexpected(setup("auth status probe failed: " + os_error(ran.error)));
    case Ran::Kind::Done:
      break;
  }
  // Signed out, the program exits unsuccessfully but still answers.
  co_return parse_auth_status(ran.output.out);
}

// "loggedIn" is required and the other three keys are optional; further keys are not looked at.
std::expected<AuthStatus, BridgeError> parse_auth_status(std::string_view bytes) {
  auto fail = [](std::string why) {
    return std::unexpected(BridgeError{BridgeError::Setup{"auth status output did not parse: " + why}});
  };
  auto doc = core::parse_json(bytes);
  if (!doc) return fail(doc.error().message());
  // Valid JSON may still be a list or a number, which has no keys to read.
  if (!doc->is_object()) return fail(core::json::invalid_type(*doc, "struct AuthStatus"));
  AuthStatus s;
  auto logged_in = core::json::get_bool(*doc, "loggedIn");
  if (!logged_in) return fail(logged_in.error());
  s.logged_in = *logged_in;
  // Pairs a key with the field it fills, so another optional string needs just one more row.
  struct Optional {
    const char* key;
    std::optional<std::string>* field;
  } optional_fields[] = {{"authMethod", &s.auth_method},
                         {"loginExpiresAt", &s.login_expires_at},
                         {"subscriptionType", &s.subscription_type}};
  for (const auto& o : optional_fields) {
    auto v = core::json::opt_string(*doc, o.key);
    // One bad optional value fails the whole answer instead of passing as absent.
    if (!v) return fail(v.error());
    *o.field = std::move(*v);
  }
  return s;
}

}  // namespace veltrani::bridge::probe
