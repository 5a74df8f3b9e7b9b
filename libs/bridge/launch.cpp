/*
 * Prepares the files and arguments for starting the program. prepare makes a temporary folder,
 * gives it to a TurnDir at once, and fills it with the configuration, the optional prompt and an
 * empty working folder; build_args then refers to those paths. The folder lives as long as the
 * TurnFiles value, which therefore has to outlast the program's use of it.
 */
#include "bridge/launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_writer.h"

namespace veltrani::bridge {

namespace fs = std::filesystem;

// Deletes the folder owned so far, then empties the other object's path so that a single owner
// remains. Without the self-check, a self-move would delete the folder it should keep.
TurnDir& TurnDir::operator=(TurnDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TurnDir::remove() noexcept {
  // An empty path marks a moved-from object, which owns nothing.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

namespace launch {

namespace {

// Creates `path` new (never through an existing file or link), owner-only,
// and writes all of `text`.
std::expected<void, core::IoError> write_new(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(core::IoError::last());
  // write may take fewer bytes than offered, so the loop goes on with the rest. An empty text
  // leaves an empty file.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can overwrite errno.
      auto e = core::IoError::last();
      ::close(fd);
      return std::unexpected(e);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write error that came late, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(core::IoError::last());
  return {};
}

}  // namespace

std::string effort_word(std::optional<engine::ThinkingLevel> level) {
  if (!level) return "medium";
  switch (*level) {
    case engine::ThinkingLevel::Off:
    case engine::ThinkingLevel::Minimal:
    case engine::ThinkingLevel::Low:
      return "low";
    // Levels above Low pass under the engine's own name, so a level added there reaches --effort
    // without a change here.
    default:
      return std::string(engine::to_string(*level));
  }
}

std::string mcp_config_json(const ClaudeCliConfig& config, std::uint16_t port, const core::Secret& token) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("mcpServers");
  w.begin_object();
  // Must be the name build_args puts into the tool names, or the allowed tools would not match
  // this server.
  w.key(config.mcp_server_name);
  w.begin_object();
  w.key("type");
  w.string("http");
  w.key("url");
  w.string("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  w.key("headers");
  w.begin_object();
  w.key("Authorization");
  w.string("Bearer " + token.expose());
  w.end_object();
  // Milliseconds: without it the program gives up a call held longer than
  // five minutes, which a tool run between two turns can take.
  w.key("timeout");
  w.number(std::uint64_t{1'800'000});
  w.end_object();
  w.end_object();
  w.end_object();
  // An empty result means that writing failed; prepare tests for it, and a finished document has
  // at least its braces.
  if (!w.finish()) return {};
  return out;
}

std::expected<TurnFiles, core::IoError> prepare(const ClaudeCliConfig& config, std::uint16_t port,
                                                const core::Secret& token,
                                                const std::optional<std::string>& system_prompt) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
  std::string templ = (base / "veltrani-turn-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ needs a writable buffer and holds the
  // real name afterwards.
  if (!::mkdtemp(templ.data())) return std::unexpected(core::IoError::last());
  // From here on a failure removes the folder with what it holds.
  TurnDir dir{fs::path(templ)};
  if (::chmod(dir.path().c_str(), 0700) != 0) return std::unexpected(core::IoError::last());
  std::string document = mcp_config_json(config, port, token);
  if (document.empty()) return std::unexpected(core::IoError::custom("could not write the MCP configuration"));
  fs::path mcp_config = dir.path() / "mcp.json";
  if (auto w = write_new(mcp_config, document); !w) return std::unexpected(w.error());
  std::optional<fs::path> prompt_path;
  if (system_prompt) {
    prompt_path = dir.path() / "system-prompt.txt";
    if (auto w = write_new(*prompt_path, *system_prompt); !w) return std::unexpected(w.error());
  }
  fs::path cwd = dir.path() / "cwd";
  // The umask narrows this mode; it is the 0700 parent that keeps other users out.
  if (::mkdir(cwd.c_str(), 0777) != 0) return std::unexpected(core::IoError::last());
  return TurnFiles{std::move(dir), std::move(mcp_config), std::move(prompt_path), std::move(cwd)};
}

std::vector<std::string> build_args(const ClaudeCliConfig& config, const TurnFiles& files,
                                    const std::vector<std::string>& allowed_tools, std::string_view model,
                                    std::optional<engine::ThinkingLevel> thinking) {
  std::vector<std::string> args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                   "--verbose", "--include-partial-messages"};
  if (files.system_prompt) {
    args.push_back("--system-prompt-file");
    args.push_back(files.system_prompt->string());
  }
  args.insert(args.end(), {"--mcp-config", files.mcp_config.string(), "--strict-mcp-config", "--tools", "",
                           "--setting-sources", "", "--settings", "{\"disableAllHooks\":true}",
                           "--disable-slash-commands"});
  // With the server veltrani, the tools quiz and note become one argument,
  // mcp__veltrani__quiz,mcp__veltrani__note. Without tools the option is left out altogether.
  if (!allowed_tools.empty()) {
    std::string joined;
    for (const auto& name : allowed_tools) {
      if (!joined.empty()) joined += ',';
      joined += "mcp__" + config.mcp_server_name + "__" + name;
    }
    args.push_back("--allowedTools");
    args.push_back(std::move(joined));
  }
  // The effort is passed even when the request names no level; effort_word then gives medium.
  args.insert(args.end(), {"--permission-prompts", "none", "--no-session-persistence", "--model", std::string(model),
                           "--effort", effort_word(thinking)});
  return args;
}

}  // namespace launch
}  // namespace veltrani::bridge
