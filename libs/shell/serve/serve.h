// Server mode: the headless server loop, its device-token commands and the
// dispatcher through which both programs enter.
//
// `serve` takes the data-folder lock, starts the core and its remote
// listener on the command line's host and port, prints a banner and serves
// until SIGTERM or Ctrl-C; then it stops the listener, then the core (5 s at
// most). The device commands run without the lock, beside a server if one
// runs (it sees their changes through its watch of the device file).
//
// Exit codes: 0 a normal end; 1 a failure while starting or running; 2 a
// command-line error or no data folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/task.h"
#include "shell/serve/command_line.h"
#include "shell/serve/lock.h"

namespace veltrani::shell::serve {

inline constexpr std::string_view kVersion = "1.0.1";

// The server loop. `started_as` starts this program in server mode again
// (server_command): the banner's hint to add a device names it.
rt::Task<int> serve(ServeCommand command, std::string started_as = "veltrani --serve");

// VELTRANI_UI_DIST when it holds "index.html", else the installed
// "ui-dist" beside the program (<prefix>/share/veltrani/ui-dist for
// <prefix>/bin), else none (warned: the API still serves).
std::optional<std::filesystem::path> resolve_static_dir();

// Whether `url` may stand in for the ChatGPT account's sign-in service or
// model API (VELTRANI_CHATGPT_ISSUER, VELTRANI_CHATGPT_API_BASE, settings for
// tests): plain http on a loopback IP, with no user information, query or
// fragment. Anything else is ignored with a warning, so that such a setting
// can never carry the account's tokens off this machine.
bool is_loopback_stand_in(std::string_view url);

// Completes on SIGTERM or Ctrl-C (or when the signals cannot be watched).
rt::Task<void> wait_for_stop();

// Runs the command's device action, writing its report (and its errors) to
// `out`.
int run_device_action(const ServeCommand& command, std::FILE* out);

// The program's arguments after its name: none when they hold no server
// option (the desktop program then opens its window), else the exit code.
// `started_as` as for serve.
std::optional<int> dispatch(const std::vector<std::string>& args, std::string started_as = "veltrani --serve");

}  // namespace veltrani::shell::serve
