/*
 * Lists one directory as text, one entry per line, with notes when the list is cut. The coroutine
 * resolves the path and hands the work to a blocking pool, where the directory is opened, read to
 * its end, sorted and only then trimmed, so the notes can give the full entry count. Expected
 * failures come back as error outcomes, not exceptions.
 */
#include "tools/fs/ls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "tools/framework/registry.h"
#include "tools/fs/capped_lines.h"
#include "tools/fs/common.h"
#include "tools/fs/walk.h"

namespace veltrani::tools {

ToolOutcome list_dir(const ResolvedPath& resolved, const std::string& path, std::size_t limit) {
  // O_PATH gives a descriptor that can be examined without read permission on the target, so a
  // file that is not a directory gets its own message before any attempt to list it.
  auto target = resolved.open(O_PATH);
  auto st = target ? fs_detail::stat_fd(target->get()) : std::unexpected(target.error());
  if (!st) return ToolOutcome::error(fmt::format("path not found: {}", path));
  if (!S_ISDIR(st->st_mode)) return ToolOutcome::error(fmt::format("not a directory: {}", path));
  // An O_PATH descriptor cannot be read from, hence the second open. O_DIRECTORY makes it fail if
  // the path has stopped being a directory since the check.
  auto dir_fd = resolved.open(O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return ToolOutcome::error(fmt::format("cannot list {}: {}", path, dir_fd.error().message()));
  DIR* dir = ::fdopendir(dir_fd->get());
  if (!dir) return ToolOutcome::error(fmt::format("cannot list {}: {}", path, core::IoError::last().message()));
  // Released only once fdopendir has succeeded: before that dir_fd still has to close the
  // descriptor, and afterwards a second close could hit an unrelated file.
  int fd = dir_fd->release();  // closedir closes it

  // The key is worked out once per entry, so the sort does not rebuild it at each comparison.
  struct Name {
    std::string text;
    std::string key;
  };
  std::vector<Name> names;
  while (dirent* d = ::readdir(dir)) {
    std::string_view raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    unsigned char type = d->d_type;
    // Some file systems do not report a type. The fallback does not follow links, in keeping with
    // d_type, so a link to a directory gets no slash either way. An entry that can't be examined
    // is left out.
    if (type == DT_UNKNOWN) {
      struct stat est;
      if (::fstatat(fd, d->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(est.st_mode) ? DT_DIR : DT_REG;
    }
    std::string text = core::utf8::lossy(raw);
    if (type == DT_DIR) text += '/';
    std::string key = sort_key(text);
    names.push_back(Name{std::move(text), std::move(key)});
  }
  ::closedir(dir);
  std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.key < b.key; });

  const std::size_t total = names.size();
  if (total == 0) return ToolOutcome::text("directory is empty").with_details(Json{{"path", path}, {"entries", 0}});
  CappedLines out;
  std::string note;
  for (std::size_t i = 0; i < total; ++i) {
    // Tested before the push, so the note appears only when an entry is left over: with a limit of
    // 500, 500 entries give no note and 501 do.
    if (out.lines == limit) {
      note = fmt::format("\n[truncated: {}-entry limit reached; {} entries total]", limit, total);
      break;
    }
    if (!out.push(names[i].text)) {
      note = fmt::format("\n[truncated: 50 KB output limit reached; {} entries total]", total);
      break;
    }
  }
  const std::size_t shown = out.lines;
  return ToolOutcome::text(out.text + note)
      .with_details(Json{{"path", path}, {"entries", total}, {"shown", shown}});
}

std::string LsTool::description() const {
  return "List a directory among the files the learner attached to this session. With no path it lists the "
         "attachments folder itself (one entry per attachment). Directories end with a trailing slash; dotfiles "
         "are included; entries are sorted alphabetically. Only the learner's attachments are reachable — nothing "
         "else on their computer.";
}

Json LsTool::input_schema() const {
  return registry::object_schema({
      {"path",
       Json{{"type", "string"},
            {"description",
             "Directory to list, relative to the attachments folder (e.g. `att_…/lab/`); defaults to the "
             "attachments folder."}},
       false},
      {"limit",
       Json{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum entries to return (default 500)."}},
       false},
  });
}

namespace {
// Not a coroutine: g++ 12 mishandles lambdas with moved captures built
// inside a co_await expression.
rt::Task<ToolOutcome> list_on_pool(ResolvedPath resolved, std::string display, std::size_t limit) {
  // The closure owns its values, because this function's parameters are gone by the time the pool
  // runs it.
  return rt::spawn_blocking([resolved = std::move(resolved), display = std::move(display), limit] {
    return list_dir(resolved, display, limit);
  });
}
}  // namespace

rt::Task<ToolOutcome> LsTool::execute(Json args, ToolContext) {
  auto path = fs_detail::string_arg(args, "path");
  auto limit = fs_detail::count_arg(args, "limit").value_or(kLsDefaultLimit);
  auto resolved = fs_->resolve(path);
  if (!resolved) co_return ToolOutcome::error(std::move(resolved.error()));
  std::string display = path.value_or(".");
  std::exception_ptr failure;
  try {
    co_return co_await list_on_pool(std::move(*resolved), std::move(display), static_cast<std::size_t>(limit));
  } catch (const boost::system::system_error&) {
    // Rethrown so that a call being abandoned unwinds instead of ending in a normal result.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ToolOutcome::error(fmt::format("ls failed: {}", fs_detail::describe_failure(failure)));
}

}  // namespace veltrani::tools
