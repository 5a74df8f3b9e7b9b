// The Claude sign-in: install the pinned program when needed, run its own
// "auth login" in the private configuration folder, and watch its status
// until the learner has signed in, cancels, or the command gives up. The
// core passes the command nothing and reads nothing of its output: the
// program's status probe is the only witness of a sign-in.
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <system_error>
#include <vector>

#include "api/connect_claude.h"
#include "platform/rt/blocking.h"
#include "platform/rt/child.h"
#include "platform/rt/race.h"

namespace veltrani::api {

namespace fs = std::filesystem;

namespace sign_in_detail {

constexpr std::chrono::seconds kPollInterval{2};

// Clears the sign-in claim when the sign-in ends, however it ends.
struct SignInClaim {
  std::atomic<bool>* flag;
  ~SignInClaim() { flag->store(false); }
};

struct LoginStep {
  std::atomic<int>* steps;
  ~LoginStep() { steps->fetch_sub(1); }
};

rt::Task<bool> probe_signed_in(fs::path program, bridge::EnvMap env) {
  auto asking = bridge::probe::auth_status_in(std::move(program), std::move(env));
  auto answer = co_await std::move(asking);
  co_return answer && answer->logged_in;
}

}  // namespace sign_in_detail

using sign_in_detail::LoginStep;
using sign_in_detail::SignInClaim;
using sign_in_detail::kPollInterval;
using sign_in_detail::probe_signed_in;

bool ConnectClaude::begin_sign_in() {
  bool idle = false;
  return signing_in_.compare_exchange_strong(idle, true);
}

rt::Task<ConnectClaude::Outcome> ConnectClaude::sign_in() {
  auto self = shared_from_this();
  SignInClaim claim{&signing_in_};
  // One token for the whole sign-in, so that "cancel" also ends an install
  // whose download would otherwise keep the learner waiting.
  rt::CancellationToken cancel;
  {
    std::lock_guard lock(slot_mu_);
    slot_ = cancel;
  }
  const auto empty_slot = [this, &cancel] {
    std::lock_guard lock(slot_mu_);
    if (slot_ && *slot_ == cancel) slot_.reset();
  };
  auto installing = install(cancel);
  Outcome installed = co_await std::move(installing);
  if (!installed) {
    empty_slot();
    co_return installed;
  }
  const fs::path config_dir = data_.claude_config_dir();
  auto preparing = [config_dir]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    return ec;
  };
  const std::error_code prepared = co_await rt::spawn_blocking(std::move(preparing));
  if (prepared) {
    empty_slot();
    co_return std::unexpected("could not prepare the config dir: " + prepared.message());
  }
  {
    std::lock_guard lock(mu_);
    state_.phase = ConnectPhase{ConnectPhase::Kind::WaitingForSignIn, 0, std::nullopt};
    state_.last_error.reset();
  }
  Outcome result;
  {
    login_steps_.fetch_add(1);
    LoginStep step{&login_steps_};
    auto logging_in = sign_in_inner(program_path(), config_dir, cancel);
    result = co_await std::move(logging_in);
    empty_slot();
  }
  {
    std::lock_guard lock(mu_);
    state_.phase.reset();
    if (!result) state_.last_error = result.error();
  }
  auto refreshing = refresh();
  co_await std::move(refreshing);
  co_return result;
}

rt::Task<ConnectClaude::Outcome> ConnectClaude::sign_in_inner(fs::path program, fs::path config_dir,
                                                              rt::CancellationToken cancel) {
  auto self = shared_from_this();
  rt::Command command;
  command.program = program.string();
  command.args = {"auth", "login"};
  bridge::EnvMap env = program_env();
  env.insert_or_assign("CLAUDE_CONFIG_DIR", config_dir.string());
  command.env.emplace(env.begin(), env.end());
  command.in = rt::Stdio::Null;
  command.out = rt::Stdio::Null;
  command.err = rt::Stdio::Null;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = rt::Child::spawn(executor, command);
  if (!spawned) co_return std::unexpected("could not start sign-in: " + spawned.error().message());
  rt::Child child = std::move(*spawned);
  for (;;) {
    auto waiting = child.wait();
    auto event = co_await rt::with_timeout(std::move(waiting), kPollInterval, cancel);
    if (event) {
      // The command ended by itself: reaped already; the status decides.
      auto asking = probe_signed_in(program, program_env());
      const bool in = co_await std::move(asking);
      if (in) co_return Outcome{};
      co_return std::unexpected(std::string("sign-in did not complete"));
    }
    if (event.error() == rt::WaitError::Cancelled) {
      child.kill();
      auto reaping = child.wait();
      co_await std::move(reaping);
      co_return std::unexpected(std::string("sign-in cancelled"));
    }
    auto asking = probe_signed_in(program, program_env());
    const bool in = co_await std::move(asking);
    if (in) {
      child.kill();
      auto reaping = child.wait();
      co_await std::move(reaping);
      co_return Outcome{};
    }
  }
}

}  // namespace veltrani::api
