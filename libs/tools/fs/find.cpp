/*
 * Lists the files under a folder whose relative path matches a glob, one per line, as text for the
 * model. execute takes the arguments from JSON, resolves the path and moves an owned request to a
 * blocking thread, where find_files opens the folder, compiles the glob and filters the walk
 * through a callback. The walk ends early at the result limit, the output cap, the deadline or a
 * cancellation, and partial output carries a note that says so. Bad arguments and refused paths
 * come back as error outcomes, not as exceptions.
 */
#include "tools/fs/find.h"

#include <fcntl.h>

#include <exception>

#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "tools/framework/registry.h"
#include "tools/fs/capped_lines.h"
#include "tools/fs/common.h"
#include "tools/fs/glob.h"
#include "tools/fs/walk.h"

namespace veltrani::tools {

ToolOutcome find_files(const ResolvedPath& resolved, const FindRequest& req, const rt::CancellationToken& cancel,
                       rt::Duration walk_time) {
  const std::string& path = req.display;
  // O_PATH is enough to ask for metadata, and the walk starts from this same descriptor, so the
  // folder that was checked is the folder that is walked.
  auto start = resolved.open(O_PATH);
  auto st = start ? fs_detail::stat_fd(start->get()) : std::unexpected(start.error());
  // A failed open and a failed stat share this sentence, whatever the cause.
  if (!st) return ToolOutcome::error(fmt::format("search path not found: {}", path));
  if (!S_ISDIR(st->st_mode)) return ToolOutcome::error(fmt::format("not a directory: {}", path));
  auto matcher = GlobMatcher::create(req.pattern);
  if (!matcher) return ToolOutcome::error(std::move(matcher.error()));

  CappedLines out;
  std::size_t count = 0;
  bool limit_hit = false;
  auto outcome = walk_files(*start, cancel, rt::Clock::now() + walk_time, [&](const WalkedFile& f) {
    if (!matcher->matches(f.relative)) return true;
    // The limit is tested when one more match turns up, so the note appears just when something
    // was left out: with a limit of 2 and two matching files limit_hit stays false, and a third
    // match sets it.
    if (count >= req.limit) {
      limit_hit = true;
      return false;
    }
    // A path that does not fit ends the walk before it is counted, so `count` equals the number of
    // lines in the text.
    if (!out.push(f.relative)) return false;
    ++count;
    return true;
  });

  // An empty result is worded by how the walk ended, so a search cut short does not read as proof
  // that nothing matches.
  if (count == 0) {
    std::string text =
        outcome == WalkOutcome::TimedOut
            ? fmt::format("no files found matching {} yet — the search timed out after 10 s; narrow the directory "
                          "and try again",
                          req.pattern)
        : outcome == WalkOutcome::Cancelled ? fmt::format("aborted before any files matching {} were found", req.pattern)
                                            : fmt::format("no files found matching {}", req.pattern);
    return ToolOutcome::text(std::move(text)).with_details(Json{{"matches", 0}});
  }
  // The notes go on after the cap has been applied, so the final text can exceed the cap by their
  // length.
  std::string text = std::move(out.text);
  if (limit_hit) text += fmt::format("\n[result limit reached: first {} matches shown]", req.limit);
  if (out.capped) text += "\n[output truncated at the 50 KB limit]";
  if (outcome == WalkOutcome::TimedOut) text += "\n[search timed out after 10 s: partial results — narrow the directory]";
  if (outcome == WalkOutcome::Cancelled) text += "\n[aborted — partial results]";
  return ToolOutcome::text(std::move(text)).with_details(Json{{"matches", count}});
}

std::string FindTool::description() const {
  return "Find files by name among the files the learner attached to this session (the whole attachments folder "
         "by default, or one attached folder via `path`). `pattern` is a glob: `*` matches within a path segment, "
         "`**` crosses directories, `?` is one character, and `{a,b}` alternates. A pattern without a slash "
         "matches file names at any depth. Noise directories (node_modules, .git, Library, .Trash) are skipped.";
}

Json FindTool::input_schema() const {
  return registry::object_schema({
      {"pattern", Json{{"type", "string"}, {"description", "Glob to match file names or relative paths."}}, true},
      {"path",
       Json{{"type", "string"},
            {"description",
             "Directory to search, relative to the attachments folder; defaults to all attachments."}},
       false},
      {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum results (default 1000)."}},
       false},
  });
}

namespace {
// Not a coroutine: g++ 12 mishandles lambdas with moved captures built
// inside a co_await expression.
rt::Task<ToolOutcome> find_on_pool(ResolvedPath resolved, FindRequest req, rt::CancellationToken cancel) {
  // The closure owns the path, the request and the token: this function's parameters are gone once
  // it has returned the task, while the work may still be running.
  return rt::spawn_blocking([resolved = std::move(resolved), req = std::move(req), cancel = std::move(cancel)] {
    return find_files(resolved, req, cancel);
  });
}
}  // namespace

rt::Task<ToolOutcome> FindTool::execute(Json args, ToolContext ctx) {
  auto pattern = fs_detail::string_arg(args, "pattern");
  if (!pattern) co_return ToolOutcome::error("find: `pattern` is required");
  auto path = fs_detail::string_arg(args, "path");
  // A limit of the wrong kind, such as -5 or a string, falls back to the default without an error.
  auto limit = fs_detail::count_arg(args, "limit").value_or(kFindDefaultLimit);
  auto resolved = fs_->resolve(path);
  if (!resolved) co_return ToolOutcome::error(std::move(resolved.error()));
  // `display` keeps the path as it was given, since the error sentences of find_files quote it;
  // the opening itself goes through `resolved`.
  FindRequest req{path.value_or("."), std::move(*pattern), static_cast<std::size_t>(limit)};
  std::exception_ptr failure;
  try {
    co_return co_await find_on_pool(std::move(*resolved), std::move(req), ctx.cancel);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ToolOutcome::error(fmt::format("find failed: {}", fs_detail::describe_failure(failure)));
}

}  // namespace veltrani::tools
