/*
 * Runs a turn in a newly started program. fresh_turn checks the install, turns the messages into
 * the first input line, lets spawn_process bring up the tool server, the turn's files and the
 * child, and then drives the live process. The order is forced: the server's port goes into the
 * files, and the files' paths go into the arguments. A failure before driving returns no process;
 * afterwards the process goes back to the caller along with the outcome, even if that is an error.
 */
#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <mutex>

#include "bridge/control.h"
#include "bridge/probe.h"
#include "bridge/transcript.h"
#include "bridge/turn.h"

namespace veltrani::bridge::turn {

namespace {

// A program that exits while a line is written to its stdin must not take
// the core with it: writes to a pipe without a reader fail with EPIPE
// instead. Children get the default back (rt::Child).
void ignore_broken_pipes() {
  // The signal setting is process-wide, so it is made once, however many turns start at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

rt::Task<void> stop_server(BridgeHandle server) { co_await BridgeHandle::shutdown(std::move(server)); }

// Returns nothing for any state not listed, and the turn then goes on; a new failing state needs a
// branch here. The path and the pinned version come from the configuration, as the state does not
// supply them.
std::optional<BridgeError> install_failure(const probe::InstallState& state, const ClaudeCliConfig& config) {
  using S = probe::InstallState;
  if (std::holds_alternative<S::NotFound>(state.value)) return BridgeError{BridgeError::NotFound{config.cli_path.string()}};
  if (const auto* u = std::get_if<S::UpdateRequired>(&state.value)) {
    return BridgeError{BridgeError::UpdateRequired{u->found, config.pinned_version}};
  }
  if (const auto* v = std::get_if<S::VersionUnchecked>(&state.value)) {
    return BridgeError{BridgeError::VersionUnchecked{v->detail}};
  }
  return std::nullopt;
}

}  // namespace

// Once the server runs, each failing exit has to stop it before returning. The reference
// parameters are read after suspension points, so the caller must keep them alive until the task
// ends.
rt::Task<std::expected<std::unique_ptr<LiveProcess>, BridgeError>> spawn_process(
    Fingerprint fingerprint, rt::Clock::time_point start, const ClaudeCliConfig& config,
    const engine::TurnRequest& request, std::string first_line, TurnTimings& timings) {
  using Result = std::expected<std::unique_ptr<LiveProcess>, BridgeError>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto drawn = core::Secret::random_32();
  if (!drawn) co_return Result(std::unexpected(BridgeError{BridgeError::Setup{"token generation failed: " + drawn.error().message()}}));
  // One token serves both sides: the server gets it here, and prepare writes it into the
  // configuration as the bearer header.
  auto token = std::make_shared<const core::Secret>(std::move(*drawn));
  auto [bridge_tx, bridge_rx] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
  auto starting = server::start(request.tools, token, std::move(bridge_tx));
  auto started = co_await std::move(starting);
  if (!started) co_return Result(std::unexpected(BridgeError{BridgeError::Setup{started.error()}}));
  BridgeHandle server = std::move(*started);

  // Needs the running server, whose port becomes part of the configured URL.
  auto files = launch::prepare(config, server.port, *token, request.system);
  if (!files) {
    co_await stop_server(std::move(server));
    co_return Result(std::unexpected(BridgeError{BridgeError::Setup{"turn files: " + files.error().message()}}));
  }
  std::vector<std::string> allowed;
  allowed.reserve(request.tools.size());
  for (const auto& tool : request.tools) allowed.push_back(tool.name);

  rt::Command command;
  command.program = config.cli_path.string();
  command.args = launch::build_args(config, *files, allowed, request.model, request.thinking);
  // Uses the fingerprint's environment, the same one the install check ran with. It is copied
  // because the fingerprint itself moves into held further down.
  command.env.emplace(fingerprint.env.begin(), fingerprint.env.end());
  command.cwd = files->cwd;
  command.in = rt::Stdio::Pipe;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Pipe;
  // Counted from the start of the turn, so it includes the install check; spawn_ms covers the
  // spawn call alone.
  timings.setup_ms = process::ms_since(start);

  // Must come before anything is written to the child's stdin.
  ignore_broken_pipes();
  const auto spawn_began = rt::Clock::now();
  auto child = rt::Child::spawn(ex, command);
  timings.spawn_ms = process::ms_since(spawn_began);
  if (!child) {
    co_await stop_server(std::move(server));
    { TurnFiles gone = std::move(*files); }  // the folder goes now
    // The program can disappear between the install check and the spawn; this gives the same error
    // as the check would.
    if (child.error() == std::errc::no_such_file_or_directory) {
      co_return Result(std::unexpected(BridgeError{BridgeError::NotFound{config.cli_path.string()}}));
    }
    co_return Result(std::unexpected(BridgeError{BridgeError::SpawnFailed{child.error().message()}}));
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out) {
    // Waits for the exit only after a successful kill, since a program still running might not end
    // by itself.
    if (child->kill()) co_await child->wait();
    co_await stop_server(std::move(server));
    co_return Result(std::unexpected(BridgeError{BridgeError::SpawnFailed{"no stdout pipe"}}));
  }
  // Admission gets the bare tool names; the mcp__ prefix exists only in the arguments.
  std::vector<std::string> declared = allowed;
  HeldFacts held{std::move(fingerprint), {}, {}};
  auto live = process::assemble(ex, std::move(*child), std::move(in), std::move(*out), std::move(err),
                                std::move(server), std::move(bridge_rx), Admission(declared), std::move(*files),
                                std::move(held));
  // Only the initialize request is written here. The user's line is parked in queued_line, and the
  // id and deadline are recorded so that the answer can be matched and timed. The id is moved last
  // because the request needs it first.
  std::string id = live->control.next_request_id("init");
  live->write(control::initialize_request(id));
  live->control.init_request_id = std::move(id);
  live->control.init_deadline = rt::Clock::now() + config.init_timeout;
  live->control.queued_line = std::move(first_line);
  co_return Result(std::move(live));
}

rt::Task<std::pair<Outcome, std::unique_ptr<LiveProcess>>> fresh_turn(
    Fingerprint fingerprint, rt::Clock::time_point start, const ClaudeCliConfig& config,
    const engine::TurnRequest& request, const engine::EventSender& events, MessageBuilder& builder,
    TurnTimings& timings) {
  using Result = std::pair<Outcome, std::unique_ptr<LiveProcess>>;
  // The install is judged with the environment the turn runs the program in.
  auto checking = probe::check_install_in(config.cli_path, config.pinned_version, fingerprint.env);
  auto install = co_await std::move(checking);
  if (auto failure = install_failure(install, config)) co_return Result(std::unexpected(std::move(*failure)), nullptr);
  timings.gate_ms = process::ms_since(start);

  auto prompt = transcript::serialize(request.messages);
  if (!prompt) {
    co_return Result(std::unexpected(BridgeError{BridgeError::Setup{"could not generate the transcript boundary token"}}),
                     nullptr);
  }
  std::string first_line = control::user_message(prompt->blocks);
  // first_line is a string of its own, so the prompt's blocks need not stay in memory for the
  // whole turn.
  prompt.reset();
  auto spawning = spawn_process(std::move(fingerprint), start, config, request, std::move(first_line), timings);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return Result(std::unexpected(std::move(spawned.error())), nullptr);
  std::unique_ptr<LiveProcess> live = std::move(*spawned);
  auto driving = drive(start, *live, config, request, events, builder, timings);
  Outcome outcome = co_await std::move(driving);
  co_return Result(std::move(outcome), std::move(live));
}

}  // namespace veltrani::bridge::turn
