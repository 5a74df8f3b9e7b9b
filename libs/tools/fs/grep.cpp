#include "tools/fs/grep.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <simdjson.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "tools/framework/registry.h"
#include "tools/fs/capped_lines.h"
#include "tools/fs/common.h"
#include "tools/fs/glob.h"
#include "tools/fs/literal_finder.h"
#include "tools/fs/required_literal.h"
#include "tools/fs/walk.h"

namespace veltrani::tools {
namespace {

constexpr std::size_t kBinarySniffBytes = 8192;

struct ScanFile {
  std::string raw_relative;  // empty: the searched path is this file itself
  std::string shown;
};

enum class Stop { None, Limit, Capped, Cancelled, TimedOut };

// A pattern can be looked for in a whole file at once, in multi-line mode,
// when every match it has within a line is also a match in the file: that
// fails only for text anchors and for switching multi-line mode off.
bool whole_file_search_is_sound(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    std::size_t end = pattern.find_first_of(":)", at + 2);
    std::string_view flags = pattern.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    std::size_t minus = flags.find('-');
    if (minus != std::string_view::npos && flags.find('m', minus) != std::string_view::npos) return false;
  }
  return true;
}

// Decodes as UTF-8 with U+FFFD and turns "\r\n" and lone "\r" into "\n".
std::string_view normalise(std::string_view bytes, std::string& scratch) {
  bool valid = simdjson::validate_utf8(bytes.data(), bytes.size());
  bool has_cr = bytes.find('\r') != std::string_view::npos;
  if (valid && !has_cr) return bytes;
  std::string decoded;
  std::string_view text = bytes;
  if (!valid) {
    decoded = core::utf8::lossy(bytes);
    text = decoded;
  }
  scratch.clear();
  scratch.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      scratch += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      scratch += c;
    }
  }
  return scratch;
}

class Scan {
 public:
  // `literal`, when not empty, is text every match holds; else `file_re`,
  // when set, finds candidate lines; else every line is tested.
  Scan(const GrepParams& p, const RE2& line_re, std::string literal, const RE2* file_re,
       const rt::CancellationToken& cancel, rt::Clock::time_point deadline)
      : p_(p), line_re_(line_re), literal_(std::move(literal)), file_re_(literal_.needle().empty() ? file_re : nullptr),
        cancel_(cancel), deadline_(deadline) {}

  Stop stop = Stop::None;
  std::size_t matches = 0;
  bool cut = false;
  CappedLines out;

  // False when the whole scan ends.
  bool interrupted() {
    if (cancel_.is_cancelled()) stop = Stop::Cancelled;
    else if (rt::Clock::now() >= deadline_) stop = Stop::TimedOut;
    return stop != Stop::None;
  }

  void file(std::string_view text, const std::string& shown) {
    // Quick rejection of files without any match.
    if (!literal_.needle().empty() && literal_.find(text, 0) == std::string_view::npos) return;
    if (file_re_ && !RE2::PartialMatch(text, *file_re_)) return;
    starts_.clear();
    starts_.push_back(0);
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
      starts_.push_back(nl + 1);
    }
    text_ = text;
    last_written_ = 0;
    const std::size_t total = starts_.size();
    std::size_t i = 0;  // 0-based line index
    while (i < total) {
      if (!literal_.needle().empty()) {
        // Jump to the next line that holds the required text.
        std::size_t at = literal_.find(text, starts_[i]);
        if (at == std::string_view::npos) return;
        i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
      } else if (file_re_) {
        // Jump to the line where the next whole-file match starts.
        std::string_view rest = text.substr(starts_[i]);
        re2::StringPiece found;
        if (!file_re_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &found, 1)) return;
        std::size_t at = static_cast<std::size_t>(found.data() - text.data());
        i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
      }
      if (RE2::PartialMatch(line(i), line_re_)) {
        if (matches >= p_.limit) {
          stop = Stop::Limit;
          return;
        }
        if (!write_window(i, shown)) return;
        ++matches;
      }
      if (interrupted()) return;
      ++i;
    }
  }

 private:
  std::string_view line(std::size_t i) const {
    std::size_t begin = starts_[i];
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
    return text_.substr(begin, end - begin);
  }

  bool write_window(std::size_t i, const std::string& shown) {
    std::size_t first = i >= p_.context ? i - p_.context : 0;
    std::size_t last = std::min(starts_.size() - 1, i + std::min(p_.context, starts_.size()));
    // last_written_ counts from 1: index last_written_ is the first line not yet out.
    for (std::size_t k = std::max(first, last_written_); k <= last; ++k) {
      std::string_view text = line(k);
      std::string shortened;
      if (text.size() > kGrepMaxLineChars && core::utf8::scalar_count(text) > kGrepMaxLineChars) {
        std::size_t pos = 0;
        for (std::size_t n = 0; n < kGrepMaxLineChars; ++n) core::utf8::decode_next(text, pos);
        shortened = fmt::format("{}…[line truncated]", text.substr(0, pos));
        text = shortened;
        cut = true;
      }
      char sep = k == i ? ':' : '-';
      if (!out.push(fmt::format("{}{}{}{} {}", shown, sep, k + 1, sep, text))) {
        stop = Stop::Capped;
        return false;
      }
      last_written_ = k + 1;
    }
    return true;
  }

  const GrepParams& p_;
  const RE2& line_re_;
  const LiteralFinder literal_;
  const RE2* file_re_;
  const rt::CancellationToken& cancel_;
  const rt::Clock::time_point deadline_;
  std::vector<std::size_t> starts_;
  std::string_view text_;
  std::size_t last_written_ = 0;
};

}  // namespace

ToolOutcome grep(const FsConfig& fs, const GrepParams& p, const rt::CancellationToken& cancel,
                 rt::Duration phase_time) {
  auto resolved = fs.resolve(p.path);
  if (!resolved) return ToolOutcome::error(std::move(resolved.error()));
  const std::string path = p.path.value_or(".");
  auto start = resolved->open(O_PATH);
  auto st = start ? fs_detail::stat_fd(start->get()) : std::unexpected(start.error());
  if (!st) return ToolOutcome::error(fmt::format("path not found: {}", path));

  const std::string pattern = p.literal ? RE2::QuoteMeta(p.pattern) : p.pattern;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!p.ignore_case);
  RE2 line_re(pattern, options);
  if (!line_re.ok()) return ToolOutcome::error(fmt::format("invalid regex: {}", line_re.error()));
  std::unique_ptr<RE2> file_re;
  if (whole_file_search_is_sound(pattern)) {
    file_re = std::make_unique<RE2>(fmt::format("(?m)(?:{})", pattern), options);
    if (!file_re->ok()) file_re.reset();
  }

  std::vector<ScanFile> files;
  WalkOutcome walk = WalkOutcome::Finished;
  if (S_ISREG(st->st_mode)) {
    files.push_back(ScanFile{"", core::utf8::lossy(resolved->path().filename().native())});
  } else {
    std::optional<GlobMatcher> matcher;
    if (p.glob) {
      auto m = GlobMatcher::create(*p.glob);
      if (!m) return ToolOutcome::error(std::move(m.error()));
      matcher = std::move(*m);
    }
    walk = walk_files(*start, cancel, rt::Clock::now() + phase_time, [&](const WalkedFile& f) {
      if (!matcher || matcher->matches(f.relative)) {
        files.push_back(ScanFile{std::string(f.raw_relative), std::string(f.relative)});
      }
      return true;
    });
  }

  std::string literal;
  if (!p.ignore_case) literal = p.literal ? p.pattern : required_literal(p.pattern);
  Scan scan(p, line_re, std::move(literal), file_re.get(), cancel, rt::Clock::now() + phase_time);
  std::string bytes;
  std::string scratch;
  for (const auto& f : files) {
    if (scan.interrupted()) break;
    auto fd = f.raw_relative.empty() ? resolved->open(O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                     : open_walked(*start, f.raw_relative);
    if (!fd) continue;
    auto fst = fs_detail::stat_fd(fd->get());
    if (!fst || !S_ISREG(fst->st_mode) || static_cast<std::uint64_t>(fst->st_size) > kGrepMaxFileBytes) continue;
    if (!fs_detail::read_all(fd->get(), bytes) || bytes.size() > kGrepMaxFileBytes) continue;
    if (std::string_view(bytes).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) continue;
    scan.file(normalise(bytes, scratch), f.shown);
    if (scan.stop != Stop::None) break;
  }

  const bool timed_out = walk == WalkOutcome::TimedOut || scan.stop == Stop::TimedOut;
  const bool cancelled = walk == WalkOutcome::Cancelled || scan.stop == Stop::Cancelled;
  if (scan.matches == 0) {
    std::string text = timed_out   ? "no matches found yet — the scan timed out after 10 s; narrow the directory"
                       : cancelled ? "aborted before any matches were found"
                                   : "no matches found";
    return ToolOutcome::text(std::move(text)).with_details(Json{{"matches", 0}});
  }
  std::string text = std::move(scan.out.text);
  if (scan.stop == Stop::Limit) text += fmt::format("\n[match limit reached: first {} matches shown]", p.limit);
  if (scan.cut) {
    text += fmt::format("\n[some lines were truncated at {} chars — use read to see full lines]", kGrepMaxLineChars);
  }
  if (scan.out.capped) text += "\n[output truncated at the 50 KB limit]";
  if (timed_out) text += "\n[scan timed out after 10 s: partial results — narrow the directory]";
  if (cancelled) text += "\n[aborted — partial results]";
  return ToolOutcome::text(std::move(text)).with_details(Json{{"matches", scan.matches}});
}

std::string GrepTool::description() const {
  return "Search the contents of files the learner attached to this session. `pattern` is a regular expression "
         "(set `literal` to true to match the text exactly). Searches a directory tree (all attachments by default) "
         "or a single file; `glob` narrows which files are scanned. Matches come back one per line as path:LINE: "
         "text, with optional surrounding `context` lines. Binary files, files over 2 MB and noise directories are "
         "skipped.";
}

Json GrepTool::input_schema() const {
  return registry::object_schema({
      {"pattern", Json{{"type", "string"}, {"description", "Regex (or literal text when `literal` is true)."}}, true},
      {"path",
       Json{{"type", "string"},
            {"description",
             "Directory or single file to search, relative to the attachments folder; defaults to all "
             "attachments."}},
       false},
      {"glob", Json{{"type", "string"}, {"description", "Only scan files matching this glob."}}, false},
      {"literal", Json{{"type", "boolean"}, {"description", "Treat `pattern` as literal text."}}, false},
      {"ignoreCase", Json{{"type", "boolean"}, {"description", "Case-insensitive matching."}}, false},
      {"context",
       Json{{"type", "integer"},
            {"minimum", 0},
            {"description", "Lines of context before and after each match (default 0)."}},
       false},
      {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum matches (default 100)."}}, false},
  });
}

namespace {
// Not a coroutine: g++ 12 mishandles lambdas with moved captures built
// inside a co_await expression.
rt::Task<ToolOutcome> grep_on_pool(std::shared_ptr<const FsConfig> fs, GrepParams p, rt::CancellationToken cancel) {
  return rt::spawn_blocking([fs = std::move(fs), p = std::move(p), cancel = std::move(cancel)] {
    return grep(*fs, p, cancel);
  });
}
}  // namespace

rt::Task<ToolOutcome> GrepTool::execute(Json args, ToolContext ctx) {
  auto pattern = fs_detail::string_arg(args, "pattern");
  if (!pattern) co_return ToolOutcome::error("grep: `pattern` is required");
  GrepParams p;
  p.pattern = std::move(*pattern);
  p.path = fs_detail::string_arg(args, "path");
  p.glob = fs_detail::string_arg(args, "glob");
  p.literal = fs_detail::flag_arg(args, "literal");
  p.ignore_case = fs_detail::flag_arg(args, "ignoreCase");
  p.context = static_cast<std::size_t>(fs_detail::count_arg(args, "context").value_or(0));
  p.limit = static_cast<std::size_t>(fs_detail::count_arg(args, "limit").value_or(kGrepDefaultLimit));
  std::exception_ptr failure;
  try {
    co_return co_await grep_on_pool(fs_, std::move(p), ctx.cancel);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ToolOutcome::error(fmt::format("grep failed: {}", fs_detail::describe_failure(failure)));
}

}  // namespace veltrani::tools
