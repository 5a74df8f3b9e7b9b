// The server-mode command line that both programs share: `parse` tells a
// command line that asks for server mode from one that does not, and turns
// it into a ServeCommand or one exact error message; `data_root` picks the
// data folder of server mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrani::shell::serve {

// 195 bytes: two lines, no final line break.
inline constexpr std::string_view kUsage =
    "usage: veltrani --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] [--tls-cert <pem> --tls-key <pem>]\n"
    "       veltrani --serve --add-device <name> | --list-devices | --revoke-device <name>";

struct Action {
  enum class Kind { Add, List, Revoke };
  Kind kind;
  std::string name;  // Add and Revoke: as typed
  friend bool operator==(const Action&, const Action&) = default;
};

struct ServeCommand {
  std::optional<Action> action;
  std::string host = "0.0.0.0";  // trimmed
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // certificate, key
  std::uint16_t port = 8700;
  friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};

struct NotServerMode {};
struct UsageError {
  std::string message;
};
using Parsed = std::variant<NotServerMode, UsageError, ServeCommand>;

// The arguments after the program name. Pure; prints nothing.
Parsed parse(const std::vector<std::string>& args);

// How to start this program in server mode again, as the hints it prints
// name it: the program as the process was started (`argv0`, quoted for a
// shell where it needs it; `fallback` when there is none), then " --serve"
// for a program that needs that option.
std::string server_command(const char* argv0, std::string_view fallback, bool needs_serve_option);

// The command's folder as given, else the user's data folder + "veltrani";
// "no data directory: pass --data-dir" when there is none.
std::expected<std::filesystem::path, std::string> data_root(const ServeCommand& command);

}  // namespace veltrani::shell::serve
