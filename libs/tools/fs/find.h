// The find tool: files whose name or relative path matches a glob, in walk
// order, bounded by 10 s, a result limit and the output cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/rt/cancellation.h"
#include "tools/framework/tool.h"
#include "tools/fs/fs_config.h"

namespace veltrani::tools {

inline constexpr std::size_t kFindDefaultLimit = 1000;
inline constexpr std::chrono::seconds kSearchDeadline{10};

struct FindRequest {
  std::string display;  // the path as the model gave it, or "."
  std::string pattern;
  std::size_t limit = kFindDefaultLimit;
};

// The blocking part. `walk_time` is the walk's budget (10 s in the tool).
ToolOutcome find_files(const ResolvedPath& path, const FindRequest& request,
                       const rt::CancellationToken& cancel,
                       rt::Duration walk_time = kSearchDeadline);

class FindTool : public Tool {
 public:
  explicit FindTool(std::shared_ptr<const FsConfig> fs) : fs_(std::move(fs)) {}

  std::string_view name() const override { return "find"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const FsConfig> fs_;
};

}  // namespace veltrani::tools
