/*
 * Routes a page's command call to its implementation and the result to the call's reply. dispatch
 * recognises the name, parses the arguments and checks those it needs. The window commands then
 * run at once and answer before it returns, while the remote, update and attachment commands are
 * normally spawned on the runtime and answer from there. What a spawned task needs, such as the
 * window's label, is copied or shared into it beforehand, except the state registry, which the
 * remote commands reach by reference and which must outlive them.
 */
#include "shell/desktop/dispatch.h"

#include <array>
#include <expected>
#include <functional>
#include <memory>

#include "core/json.h"
#include "platform/rt/runtime.h"
#include "shell/desktop/arguments.h"
#include "shell/desktop/attachments.h"
#include "shell/desktop/commands.h"
#include "shell/desktop/remote_commands.h"
#include "shell/desktop/updater.h"
#include "shell/desktop/verify.h"

namespace veltrani::shell {

namespace {

using core::Json;

// A further command needs a value here, a row in recognise and a case in dispatch, besides its
// name in config::window_commands, from which the permissions are made.
enum class Command {
  SetZoom,
  WidenWindow,
  OpenLogsFolder,
  VerifyReport,
  RemoteStatus,
  RemoteSave,
  RemoteTest,
  RemoteConnect,
  RemoteDisconnect,
  UpdateCheck,
  UpdateDownload,
  UpdateInstall,
  OpenAttachment,
  Task
};

std::optional<Command> recognise(std::string_view name) {
  // The array's size must equal the number of rows. A spare element would be an empty name paired
  // with the enum's first value, so a call with an empty name would come out as SetZoom.
  static constexpr std::array<std::pair<std::string_view, Command>, 13> kNames{{
      {"set_zoom", Command::SetZoom},
      {"widen_window", Command::WidenWindow},
      {"open_logs_folder", Command::OpenLogsFolder},
      {"verify_report", Command::VerifyReport},
      {"remote_status", Command::RemoteStatus},
      {"remote_save", Command::RemoteSave},
      {"remote_test", Command::RemoteTest},
      {"remote_connect", Command::RemoteConnect},
      {"remote_disconnect", Command::RemoteDisconnect},
      {"update_check", Command::UpdateCheck},
      {"update_download", Command::UpdateDownload},
      {"update_install", Command::UpdateInstall},
      {"open_attachment", Command::OpenAttachment},
  }};
  for (const auto& [n, c] : kNames) {
    if (n.size() == name.size() && n == name) return c;
  }
  return std::nullopt;
}

// The argument object; anything else refuses the call.
std::expected<Json, std::string> arguments(std::string_view command, const std::string& text) {
  // A call sent without argument text counts as {}, so commands that take no arguments run; those
  // that need one then report the missing field.
  auto parsed = core::parse_json(text.empty() ? std::string_view("{}") : std::string_view(text));
  if (!parsed) return std::unexpected(argument_error(command, "", parsed.error().message()));
  // Valid JSON that isn't an object, such as [] or 5, is refused here, so the lookups by key can
  // rely on an object.
  if (!parsed->is_object()) return std::unexpected(argument_error(command, "", core::json::invalid_type(*parsed, "a map")));
  return std::move(*parsed);
}

// The pointer leads into `args`, which must outlive its use. A key present with null is found;
// refusing null is left to the caller's own type check.
std::expected<const Json*, std::string> field(std::string_view command, const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::unexpected(argument_error(command, key, core::json::missing_field(key)));
  return &*it;
}

// Whole numbers are accepted and widened, so 2 arrives as 2.0; the text "2" and null are type
// errors. The range is left to the command, which clamps.
std::expected<double, std::string> number(std::string_view command, const Json& args, std::string_view key) {
  auto value = field(command, args, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(argument_error(command, key, core::json::invalid_type(**value, "f64")));
  return (*value)->get<double>();
}

void answer_json(webview::Reply& r, const remote::Answer& answer) {
  if (!answer) {
    r.reject(answer.error());
    return;
  }
  auto text = core::dump_compact(*answer);
  if (text) r.resolve(std::move(*text));
  else r.reject(text.error().message());
}

// The remote-server commands run on the runtime (keyring, files, network);
// without one yet (the start-up has not got that far) they run here, and
// the connection test, which needs it, waits for the start.
rt::Task<void> run_remote(std::shared_ptr<webview::Reply> reply, std::function<remote::Answer()> body) {
  // Both parameters are held by value in the coroutine's frame, so they last until the body has
  // run, even after remote_command has returned. The body runs through without suspending and
  // holds its thread until done.
  remote::Answer result = body();
  answer_json(*reply, result);
  co_return;
}

rt::Task<void> run_remote_test(std::shared_ptr<webview::Reply> reply, std::string label,
                               const webview::StateRegistry* state) {
  auto tested = remote::remote_test(std::move(label), state);
  remote::Answer result = co_await std::move(tested);
  answer_json(*reply, result);
}

void remote_command(const webview::Call& call, const webview::StateRegistry& state, std::function<remote::Answer()> body) {
  auto runtime = state.get<rt::Runtime>();
  if (!runtime) {
    answer_json(*call.reply, body());
    return;
  }
  runtime->spawn(run_remote(call.reply, std::move(body)));
}

// The update commands run on the runtime; a successful install answers
// nothing, since the program restarts.
rt::Task<void> run_update(std::shared_ptr<webview::Reply> reply, Command command,
                          std::shared_ptr<const updater::UpdaterApp> app, std::string label) {
  updater::Answer result;
  if (command == Command::UpdateCheck) {
    auto task = updater::update_check(std::move(app), std::move(label));
    result = co_await std::move(task);
  } else if (command == Command::UpdateDownload) {
    auto task = updater::update_download(std::move(app), std::move(label));
    result = co_await std::move(task);
  } else {
    auto task = updater::update_install(std::move(app), std::move(label));
    result = co_await std::move(task);
    if (result) co_return;
  }
  answer_json(*reply, result);
}

void update_command(const webview::Call& call, const webview::StateRegistry& state, Command command) {
  auto runtime = state.get<rt::Runtime>();
  auto app = state.get<updater::UpdaterApp>();
  // Unlike the remote commands these have no way to run in place: both the runtime and the updater
  // must be registered, or the call is refused.
  if (!runtime || !app) {
    call.reply->reject("Veltrani is shutting down.");
    return;
  }
  runtime->spawn(run_update(call.reply, command, std::move(app), call.window->label()));
}

void answer(const webview::Call& call, const commands::Result& result) { answer_done(*call.reply, result); }

}  // namespace

// True means the call was taken over, answered or not yet; false leaves the reply untouched, so
// the caller can still answer.
bool dispatch(const webview::Call& call, const webview::StateRegistry& state, webview::Opener& opener) {
  auto command = recognise(call.command);
  if (!command || *command == Command::Task) return false;
  // Parsed only after the name is recognised, so a call for another handler isn't rejected over
  // its arguments.
  auto args = arguments(call.command, call.args_json);
  if (!args) {
    call.reply->reject(args.error());
    return true;
  }
  webview::Window& window = *call.window;
  switch (*command) {
    case Command::SetZoom: {
      auto factor = number(call.command, *args, "factor");
      if (!factor) call.reply->reject(factor.error());
      else answer(call, commands::set_zoom(window, *factor));
      return true;
    }
    case Command::WidenWindow: {
      auto width = number(call.command, *args, "width");
      if (!width) call.reply->reject(width.error());
      else answer(call, commands::widen_window(window, *width));
      return true;
    }
    case Command::OpenLogsFolder:
      answer(call, commands::open_logs_folder(window, opener));
      return true;
    case Command::VerifyReport: {
      auto inbox = state.get<ReportInbox>();
      if (!inbox) {
        call.reply->reject(argument_error(call.command, "inbox", "the report inbox is not set up"));
        return true;
      }
      auto value = field(call.command, *args, "payload");
      if (!value) {
        call.reply->reject(value.error());
        return true;
      }
      // A payload that can't be read ends the call before verify_report closes the window, so the
      // page is still there to get the error.
      auto payload = VerifyPayload::from_json(**value);
      if (!payload) {
        call.reply->reject(argument_error(call.command, "payload", payload.error()));
        return true;
      }
      answer(call, commands::verify_report(window, *inbox, std::move(*payload)));
      return true;
    }
    case Command::OpenAttachment: {
      auto job = attachments::read_call(call, *args, state);
      auto runtime = state.get<rt::Runtime>();
      if (!job) call.reply->reject(job.error());
      else if (!runtime) call.reply->reject(argument_error(call.command, "", "no runtime to run it on"));
      else runtime->spawn(attachments::answer(call.reply, std::make_shared<const attachments::OpenJob>(std::move(*job))));
      return true;
    }
    case Command::RemoteStatus:
      remote_command(call, state, [&state, label = window.label()] { return remote::remote_status(label, state); });
      return true;
    case Command::RemoteSave: {
      remote::SaveArgs save;
      auto url = text_argument(call.command, *args, "url", false);
      // Each step runs only if the one before succeeded and else carries its error on, so checking
      // `token` covers all three: with a bad "url", neither later argument is read and `token`
      // holds the url's error.
      auto name = url ? text_argument(call.command, *args, "deviceName", false) : std::unexpected(url.error());
      auto token = name ? text_argument(call.command, *args, "token", true) : std::unexpected(name.error());
      if (!token) {
        call.reply->reject(token.error());
        return true;
      }
      // Two dereferences, one for the result and one for the optional text inside; the token keeps
      // its optional, so its absence reaches remote_save.
      save.url = std::move(**url);
      save.device_name = std::move(**name);
      save.token = std::move(*token);
      remote_command(call, state, [&state, label = window.label(), save = std::move(save)] {
        return remote::remote_save(label, state, save);
      });
      return true;
    }
    case Command::RemoteTest: {
      auto runtime = state.get<rt::Runtime>();
      // The label comes first, so another window gets the same refusal whether or not the program
      // has finished starting.
      if (window.label() != "main") call.reply->reject(std::string(remote::kMainOnly));
      else if (!runtime) call.reply->reject(std::string(remote::kStillStarting));
      else runtime->spawn(run_remote_test(call.reply, window.label(), &state));
      return true;
    }
    case Command::RemoteConnect:
      remote_command(call, state, [&state, label = window.label()] { return remote::remote_connect(label, state); });
      return true;
    case Command::RemoteDisconnect: {
      // Absent and null both mean false; any other type is refused, so 1 or "true" doesn't pass
      // for true.
      bool forget = false;
      auto it = args->find("forget");
      if (it != args->end() && !it->is_null()) {
        if (!it->is_boolean()) {
          call.reply->reject(argument_error(call.command, "forget", core::json::invalid_type(*it, "a boolean")));
          return true;
        }
        forget = it->get<bool>();
      }
      remote_command(call, state, [&state, label = window.label(), forget] {
        return remote::remote_disconnect(label, state, forget);
      });
      return true;
    }
    case Command::UpdateCheck:
    case Command::UpdateDownload:
    case Command::UpdateInstall:
      update_command(call, state, *command);
      return true;
    case Command::Task:
      break;
  }
  return false;
}

}  // namespace veltrani::shell
