// The grep tool: lines of the attached files that match an RE2 expression
// (or a literal text), as "path:LINE: text" with optional context lines
// ("path-LINE- text"). Files over 2 MiB and files with a zero byte in their
// first 8 KiB are skipped. The walk and the scan each get 10 s; the scan
// runs on several threads of the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/rt/cancellation.h"
#include "tools/framework/tool.h"
#include "tools/fs/find.h"
#include "tools/fs/fs_config.h"

namespace veltrani::tools {

inline constexpr std::size_t kGrepDefaultLimit = 100;
inline constexpr std::size_t kGrepMaxFileBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kGrepMaxLineChars = 500;

struct GrepParams {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  bool literal = false;
  bool ignore_case = false;
  std::size_t context = 0;
  std::size_t limit = kGrepDefaultLimit;
};

// Where the scan may spread: up to `workers` files at once, the calling
// thread being one worker and the others jobs queued on `pool` (a blocking
// pool, rt/blocking.h). Files are merged in the walk's order whoever scans
// them, so the output never depends on how many workers ran; a worker
// stops at its next line once the merge has what it needs, the token is
// cancelled or the time is up.
struct GrepThreads {
  std::optional<rt::Executor> pool;
  std::size_t workers = 1;
};

// The bound the tool uses: one worker per core, at most 8.
std::size_t grep_workers();

// The blocking part. `phase_time` bounds the walk and, afresh, the scan.
ToolOutcome grep(const FsConfig& fs, const GrepParams& params, const rt::CancellationToken& cancel,
                 rt::Duration phase_time = kSearchDeadline, const GrepThreads& threads = {});

class GrepTool : public Tool {
 public:
  explicit GrepTool(std::shared_ptr<const FsConfig> fs) : fs_(std::move(fs)) {}

  std::string_view name() const override { return "grep"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const FsConfig> fs_;
};

}  // namespace veltrani::tools
