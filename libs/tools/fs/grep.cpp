#include "tools/fs/grep.h"

#include <fcntl.h>
#include <immintrin.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
#include "tools/fs/line_cursor.h"
#include "tools/fs/literal_finder.h"
#include "tools/fs/required_literal.h"
#include "tools/fs/simd.h"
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

// A carriage return's compare and a non-ASCII byte both set a top bit. Both
// leave `at` at the first byte of a block shorter than theirs.
bool plain_sse2(const char* p, std::size_t size, std::size_t& at) {
  const __m128i cr = _mm_set1_epi8('\r');
  auto flagged = [&](std::size_t from) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    return _mm_or_si128(b, _mm_cmpeq_epi8(b, cr));
  };
  for (; at + 64 <= size; at += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(flagged(at), flagged(at + 16)), _mm_or_si128(flagged(at + 32), flagged(at + 48)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
  return true;
}

__attribute__((target("avx2"))) bool plain_avx2(const char* p, std::size_t size, std::size_t& at) {
  const __m256i cr = _mm256_set1_epi8('\r');
  for (; at + 128 <= size; at += 128) {
    __m256i any = _mm256_setzero_si256();
    for (std::size_t k = 0; k < 128; k += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + k));
      any = _mm256_or_si256(any, _mm256_or_si256(b, _mm256_cmpeq_epi8(b, cr)));
    }
    if (_mm256_movemask_epi8(any) != 0) return false;
  }
  return true;
}

// True when every byte is ASCII and none is a carriage return, as in most
// files: then nothing needs decoding.
bool plain_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t at = 0;
  if (!(has_avx2() ? plain_avx2(p, bytes.size(), at) : plain_sse2(p, bytes.size(), at))) return false;
  for (; at < bytes.size(); ++at) {
    if (static_cast<unsigned char>(p[at]) >= 0x80 || p[at] == '\r') return false;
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

// Appends what the next read gives, up to kReadChunk bytes: false at the
// end of the file.
constexpr std::size_t kReadChunk = 128 * 1024;
std::expected<bool, core::IoError> read_chunk(int fd, std::string& out) {
  const std::size_t used = out.size();
  out.resize_and_overwrite(used + kReadChunk, [](char*, std::size_t n) { return n; });
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + used, kReadChunk);
    if (n >= 0) {
      out.resize(used + static_cast<std::size_t>(n));
      return n > 0;
    }
    if (errno != EINTR) {
      out.resize(used);
      return std::unexpected(core::IoError::last());
    }
  }
}

// One line of output, and whether its text was cut at kGrepMaxLineChars.
struct OutLine {
  std::string text;
  bool cut = false;
};

// What one file gives: for each match, the lines it writes (its window of
// context, less what an earlier match of the file wrote), in order. They
// depend on the file alone; the limit and the byte cap, which depend on the
// files before it, are the merge's to apply.
struct FileHits {
  std::vector<std::vector<OutLine>> matches;
  bool more = false;              // a match after those kept (the limit is reached)
  Stop interrupted = Stop::None;  // cancelled or timed out here, after what was kept
};

// The output so far, built in the files' order exactly as one thread
// scanning them in turn would build it.
struct Merged {
  CappedLines out;
  std::size_t matches = 0;
  bool cut = false;
  Stop stop = Stop::None;

  // False once the scan is over.
  bool add(const FileHits& hits, std::size_t limit) {
    for (const auto& match : hits.matches) {
      if (matches >= limit) {
        stop = Stop::Limit;
        return false;
      }
      for (const auto& line : match) {
        if (line.cut) cut = true;
        if (!out.push(line.text)) {
          stop = Stop::Capped;
          return false;
        }
      }
      ++matches;
    }
    // A file keeps no more matches than the limit, so there are that many.
    if (hits.more) stop = Stop::Limit;
    else stop = hits.interrupted;
    return stop == Stop::None;
  }
};

// What every worker reads and nobody changes while they run.
struct ScanSpec {
  const GrepParams& p;
  const RE2& line_re;
  // Texts one of which every match holds, when known; else `file_re`, when
  // set, finds candidate lines; else every line is tested.
  LiteralFinder literal;
  std::size_t longest_literal;
  bool literal_in_bytes;  // the texts are found in a file's bytes as in its decoded text
  const RE2* file_re;
  const rt::CancellationToken& cancel;
  rt::Clock::time_point deadline;
  const std::vector<ScanFile>& files;
  const ResolvedPath& resolved;  // the searched path (a single file is opened through it)
  const core::UniqueFd& start;   // the searched folder (or file), for the walked files
};

// Hands out files and merges what comes back, in order. Shared with the
// jobs on the pool by a shared_ptr: a job that starts after the scan is over
// finds nothing to take and never touches the caller's ScanSpec.
class WorkQueue {
 public:
  WorkQueue(std::size_t files, std::size_t limit) : results_(files), limit_(limit) {}

  // The next file, once it is at most kLookahead files past the first one
  // not yet merged: what waits for a slow file to be merged stays bounded.
  // That file is out with a worker that is scanning it, so the wait ends.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return over_ || next_ < merged_at_ + kLookahead; });
    if (over_ || next_ == results_.size()) return std::nullopt;
    ++taken_;
    return next_++;
  }

  void put(std::size_t i, FileHits hits) {
    std::lock_guard lock(mu_);
    results_[i] = std::move(hits);
    const std::size_t before = merged_at_;
    while (!over_ && merged_at_ < results_.size() && results_[merged_at_]) {
      if (!merged_.add(*results_[merged_at_], limit_)) over_ = true;
      results_[merged_at_++].reset();
    }
    if (over_) stopped_.store(true, std::memory_order_relaxed);
    if (over_ || merged_at_ != before) room_.notify_all();
    done_with_one();
  }

  void fail(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
    over_ = true;
    stopped_.store(true, std::memory_order_relaxed);
    room_.notify_all();
    done_with_one();
  }

  // True once the merge has all it will use: workers may drop their file.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Waits until no file is out with a worker; then rethrows a worker's
  // exception, if one failed, and gives the merged output.
  Merged finish() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return taken_ == 0; });
    if (error_) std::rethrow_exception(error_);
    return std::move(merged_);
  }

 private:
  void done_with_one() {
    if (--taken_ == 0) idle_.notify_all();
  }

  static constexpr std::size_t kLookahead = 64;

  std::mutex mu_;
  std::condition_variable room_;  // merged_at_ moved on, or the scan is over
  std::condition_variable idle_;
  std::vector<std::optional<FileHits>> results_;
  const std::size_t limit_;
  std::size_t next_ = 0;       // the next file to hand out
  std::size_t taken_ = 0;      // files out with a worker
  std::size_t merged_at_ = 0;  // the next file to merge
  bool over_ = false;
  std::atomic<bool> stopped_{false};
  std::exception_ptr error_;
  Merged merged_;
};

// One worker's scan of one file after another.
class FileScanner {
 public:
  FileScanner(const ScanSpec& spec, const WorkQueue& queue)
      : spec_(spec),
        queue_(queue),
        line_re_(spec.line_re.pattern(), spec.line_re.options()),
        file_re_(spec.literal.empty() && spec.file_re
                     ? std::make_unique<RE2>(spec.file_re->pattern(), spec.file_re->options())
                     : nullptr) {}

  FileHits scan(const ScanFile& f) {
    FileHits hits;
    if (hits.interrupted = interrupted(); hits.interrupted != Stop::None) return hits;
    auto fd = f.raw_relative.empty() ? spec_.resolved.open(O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                     : open_walked(spec_.start, f.raw_relative);
    if (!fd) return hits;
    auto fst = fs_detail::stat_fd(fd->get());
    if (!fst || !S_ISREG(fst->st_mode) || static_cast<std::uint64_t>(fst->st_size) > kGrepMaxFileBytes) return hits;
    // Most files of a search hold none of the required texts, and are
    // dropped having gone through one small buffer that stays in the core's
    // cache (decoding leaves runs of ASCII as they are, so a file without
    // the texts in its bytes has none in its text).
    bytes_.clear();
    if (spec_.literal_in_bytes) {
      auto kept = holds_literal(fd->get());
      if (!kept || !*kept) return hits;
      if (*kept == Probe::Reread && ::lseek(fd->get(), 0, SEEK_SET) != 0) return hits;
      if (*kept == Probe::Kept) bytes_.assign(probe_);
    }
    // The rest comes in chunks, each looked at for decoding while in cache.
    bool plain = plain_ascii(bytes_);
    bytes_.reserve(static_cast<std::size_t>(fst->st_size) + kReadChunk);
    for (;;) {
      const std::size_t before = bytes_.size();
      auto more = read_chunk(fd->get(), bytes_);
      if (!more || bytes_.size() > kGrepMaxFileBytes) return hits;
      if (!*more) break;
      if (plain) plain = plain_ascii(std::string_view(bytes_).substr(before));
    }
    if (std::string_view(bytes_).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) return hits;
    file(plain ? std::string_view(bytes_) : normalise(bytes_, scratch_), f.shown, hits);
    return hits;
  }

 private:
  enum class Probe { Kept, Reread };

  // Reads the file through probe_ until one of the required texts shows;
  // nullopt when none does or the file is too big. Kept: probe_ holds all
  // the file read so far; Reread: it had to let some go.
  std::expected<std::optional<Probe>, core::IoError> holds_literal(int fd) {
    const std::size_t overlap = spec_.longest_literal - 1;
    probe_.clear();
    std::size_t total = 0;
    bool dropped = false;
    for (;;) {
      auto more = read_chunk(fd, probe_);
      if (!more) return std::unexpected(more.error());
      total += probe_.size();
      if (!*more || total > kGrepMaxFileBytes) return std::nullopt;
      if (spec_.literal.find(probe_) != std::string_view::npos) return dropped ? Probe::Reread : Probe::Kept;
      // Keep what a text cut by the chunk's end may start with.
      const std::size_t keep = std::min(overlap, probe_.size());
      total -= keep;
      dropped = dropped || keep < probe_.size();
      probe_.erase(0, probe_.size() - keep);
    }
  }

  Stop interrupted() const {
    if (spec_.cancel.is_cancelled()) return Stop::Cancelled;
    if (rt::Clock::now() >= spec_.deadline) return Stop::TimedOut;
    return Stop::None;
  }

  void file(std::string_view text, const std::string& shown, FileHits& hits) {
    const LiteralFinder& literal = spec_.literal;
    LineCursor cursor(text);
    text_ = text;
    last_written_ = 0;
    bytes_out_ = 0;
    for (;;) {
      if (!literal.empty()) {
        // Jump to the next line that holds the required text.
        std::size_t at = literal.find(text, cursor.begin());
        if (at == std::string_view::npos) return;
        cursor.seek(at);
      } else if (file_re_) {
        // Jump to the line where the next whole-file match starts.
        std::string_view rest = text.substr(cursor.begin());
        re2::StringPiece found;
        if (!file_re_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &found, 1)) return;
        cursor.seek(static_cast<std::size_t>(found.data() - text.data()));
      }
      if (RE2::PartialMatch(cursor.line(), line_re_)) {
        if (hits.matches.size() >= spec_.p.limit) {
          hits.more = true;
          return;
        }
        if (!write_window(cursor, shown, hits.matches.emplace_back())) return;
      }
      if (hits.interrupted = interrupted(); hits.interrupted != Stop::None) return;
      if (queue_.stopped()) return;
      if (!cursor.next()) return;
    }
  }

  // The start of the line before the one that starts at `begin` (> 0).
  std::size_t previous_line(std::size_t begin) const {
    const void* feed = begin >= 2 ? ::memrchr(text_.data(), '\n', begin - 1) : nullptr;
    return feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data()) + 1 : 0;
  }

  // False once this file's own lines pass the output cap: the merge will
  // stop at one of them, so the rest is not needed.
  bool write_window(const LineCursor& match, const std::string& shown, std::vector<OutLine>& out) {
    const std::size_t i = match.index();
    // last_written_ counts from 1: index last_written_ is the first line not yet out.
    const std::size_t first = std::max(i >= spec_.p.context ? i - spec_.p.context : 0, last_written_);
    LineCursor lines = match;
    if (first < i) {
      std::size_t begin = match.begin();
      for (std::size_t k = i; k > first; --k) begin = previous_line(begin);
      lines = LineCursor(text_, begin, first);
    }
    for (std::size_t k = i; k < first; ++k) {
      if (!lines.next()) return true;
    }
    for (std::size_t k = first;; ++k) {
      std::string_view text = lines.line();
      std::string shortened;
      bool cut = false;
      if (text.size() > kGrepMaxLineChars && core::utf8::scalar_count(text) > kGrepMaxLineChars) {
        std::size_t pos = 0;
        for (std::size_t n = 0; n < kGrepMaxLineChars; ++n) core::utf8::decode_next(text, pos);
        shortened = fmt::format("{}…[line truncated]", text.substr(0, pos));
        text = shortened;
        cut = true;
      }
      char sep = k == i ? ':' : '-';
      const OutLine& written = out.emplace_back(fmt::format("{}{}{}{} {}", shown, sep, k + 1, sep, text), cut);
      last_written_ = k + 1;
      bytes_out_ += (bytes_out_ > 0 ? 1 : 0) + written.text.size();
      if (bytes_out_ > kOutputCapBytes) return false;
      if (k >= i + spec_.p.context || !lines.next()) return true;
    }
  }

  const ScanSpec& spec_;
  const WorkQueue& queue_;
  // A worker's own copies: threads sharing one expression contend for the
  // lock of its cache of compiled states.
  const RE2 line_re_;
  const std::unique_ptr<const RE2> file_re_;
  std::string bytes_;
  std::string probe_;
  std::string scratch_;
  std::string_view text_;
  std::size_t last_written_ = 0;
  std::size_t bytes_out_ = 0;  // this file's lines, joined
};

// Takes files until none is left or the merge is over. `spec` is looked at
// only once a file is taken: a job that starts late may outlive it.
void work(const ScanSpec* spec, WorkQueue& queue) {
  std::optional<FileScanner> scanner;
  while (auto i = queue.take()) {
    try {
      if (!scanner) scanner.emplace(*spec, queue);
      queue.put(*i, scanner->scan(spec->files[*i]));
    } catch (...) {
      queue.fail(std::current_exception());
      return;
    }
  }
}

}  // namespace

std::size_t grep_workers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

ToolOutcome grep(const FsConfig& fs, const GrepParams& p, const rt::CancellationToken& cancel,
                 rt::Duration phase_time, const GrepThreads& threads) {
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

  std::vector<std::string> literals;
  if (!p.ignore_case && !p.pattern.empty()) {
    literals = p.literal ? std::vector<std::string>{p.pattern} : required_literals(p.pattern);
  }
  std::size_t longest = 0;
  bool in_bytes = !literals.empty();
  for (const auto& l : literals) {
    longest = std::max(longest, l.size());
    // Decoding leaves runs of ASCII other than line ends as they are.
    in_bytes = in_bytes && !l.empty() && plain_ascii(l) && l.find('\n') == std::string::npos;
  }
  const ScanSpec spec{p,      line_re, LiteralFinder(std::move(literals)),   longest, in_bytes, file_re.get(),
                      cancel, rt::Clock::now() + phase_time, files, *resolved, *start};
  auto queue = std::make_shared<WorkQueue>(files.size(), p.limit);
  const std::size_t workers = threads.pool ? std::min(threads.workers, files.size()) : 1;
  for (std::size_t k = 1; k < workers; ++k) {
    rt::post_blocking(*threads.pool, [queue, spec = &spec] { work(spec, *queue); });
  }
  work(&spec, *queue);
  Merged scan = queue->finish();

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
rt::Task<ToolOutcome> grep_on_pool(std::shared_ptr<const FsConfig> fs, GrepParams p, rt::CancellationToken cancel,
                                   rt::Executor pool) {
  return rt::spawn_blocking([fs = std::move(fs), p = std::move(p), cancel = std::move(cancel), pool = std::move(pool)] {
    return grep(*fs, p, cancel, kSearchDeadline, GrepThreads{pool, grep_workers()});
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
    auto pool = co_await rt::blocking_pool();
    co_return co_await grep_on_pool(fs_, std::move(p), ctx.cancel, std::move(pool));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ToolOutcome::error(fmt::format("grep failed: {}", fs_detail::describe_failure(failure)));
}

}  // namespace veltrani::tools
