/*
 * Turns the program's arguments into a server command in two passes. The first pass only decides
 * whether server mode is meant at all; the second reads options and values from left to right and
 * stops at the first bad one. Rules that span several options, at most one device action and a
 * certificate together with its key, are checked after the loop. The two remaining functions pick
 * the data folder and write the command that starts the server again.
 */
#include "shell/serve/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/data_dir.h"
#include "core/utf8.h"

namespace veltrani::shell::serve {

namespace {

// Used both to recognise server mode and to refuse unknown options. A name added here also needs
// its own branch in parse, or it falls into the last one and is taken as a device to revoke.
constexpr std::array<std::string_view, 9> kOptions = {"--serve",    "--port",    "--host",
                                                      "--data-dir", "--tls-cert", "--tls-key",
                                                      "--add-device", "--list-devices", "--revoke-device"};

UsageError with_usage(std::string message) { return {std::move(message) + "\n" + std::string(kUsage)}; }

// from_chars reads no plus sign, so one is taken off first; the digit check then refuses "++1",
// "-1" and a leading blank. Leading zeros are fine: "08700" gives 8700.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Parsed parse(const std::vector<std::string>& args) {
  bool any = false, serve = false;
  for (const auto& a : args) {
    // Without an equals sign find gives npos and substr keeps the whole argument.
    std::string_view key = std::string_view(a).substr(0, a.find('='));
    for (auto o : kOptions) any |= key == o;
    // Only the bare option switches server mode on; "--serve=1" alone ends in the usage error
    // below.
    serve |= a == "--serve";
  }
  if (!any) return NotServerMode{};
  if (!serve) return with_usage("these options need --serve");

  ServeCommand command;
  std::optional<std::filesystem::path> cert, key;
  int actions = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      // Split at the first equals sign, so "--data-dir=a=b" gives the value "a=b".
      auto eq = arg.find('=');
      name = arg.substr(0, eq);
      inline_value = std::string(arg.substr(eq + 1));
    }
    if (name == "--serve") continue;
    if (name == "--list-devices") {
      command.action = Action{Action::Kind::List, {}};
      ++actions;
      continue;
    }
    bool takes_value = false;
    for (auto o : kOptions) takes_value |= name == o;
    if (!takes_value) return with_usage("unknown option " + core::utf8::debug_quoted(name) + " for --serve");
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // A following argument that begins with two dashes counts as the next option, not as a
      // value; "-x", "-" and an empty argument are accepted. A value that does begin with two
      // dashes can still be given inline, after an equals sign.
      if (i + 1 >= args.size() || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
        return with_usage(std::string(name) + " needs a value");
      }
      value = args[++i];
    }
    if (name == "--port") {
      auto port = read_port(value);
      if (!port) return UsageError{"--port must be a number from 1 to 65535, not " + core::utf8::debug_quoted(value)};
      command.port = *port;
    } else if (name == "--host") {
      std::string_view trimmed = core::utf8::trim(value);
      if (trimmed.empty()) return UsageError{"--host needs a value"};
      command.host = std::string(trimmed);
    } else if (name == "--data-dir") {
      command.data_dir = std::filesystem::path(value);
    } else if (name == "--tls-cert") {
      cert = std::filesystem::path(value);
    } else if (name == "--tls-key") {
      key = std::filesystem::path(value);
    } else {
      command.action = Action{name == "--add-device" ? Action::Kind::Add : Action::Kind::Revoke, value};
      ++actions;
    }
  }
  // A later action overwrites an earlier one in the command, so only the count shows that there
  // were two, even when both are the same.
  if (actions > 1) return with_usage("give at most one of --add-device, --list-devices, --revoke-device");
  if (cert.has_value() != key.has_value()) return UsageError{"--tls-cert and --tls-key go together"};
  if (cert) command.tls = std::make_pair(*cert, *key);
  return command;
}

std::expected<std::filesystem::path, std::string> data_root(const ServeCommand& command) {
  if (command.data_dir) return *command.data_dir;
  auto root = core::datadir::default_root();
  if (!root) return std::unexpected("no data directory: pass --data-dir");
  return *root;
}

std::string server_command(const char* argv0, std::string_view fallback, bool needs_serve_option) {
  std::string_view program = argv0 != nullptr && *argv0 != '\0' ? std::string_view(argv0) : fallback;
  // Whatever is not in this list, such as a blank, a dollar sign or a byte outside ASCII, makes
  // the whole name quoted.
  const bool plain = std::ranges::all_of(program, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  std::string out;
  if (plain) {
    out = program;
  } else {
    // Single quotes keep every byte as it is; a quote itself closes them,
    // is escaped, and opens them again.
    out = "'";
    for (char c : program) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
  }
  if (needs_serve_option) out += " --serve";
  return out;
}

}  // namespace veltrani::shell::serve
