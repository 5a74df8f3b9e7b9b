// The ls tool: one folder among the attachments, names sorted by their
// lower-cased form, folders with a trailing "/", capped by count and bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "tools/framework/tool.h"
#include "tools/fs/fs_config.h"

namespace veltrani::tools {

inline constexpr std::size_t kLsDefaultLimit = 500;

// The blocking part; `display` is the path as the model gave it, or ".".
ToolOutcome list_dir(const ResolvedPath& path, const std::string& display, std::size_t limit);

class LsTool : public Tool {
 public:
  explicit LsTool(std::shared_ptr<const FsConfig> fs) : fs_(std::move(fs)) {}

  std::string_view name() const override { return "ls"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const FsConfig> fs_;
};

}  // namespace veltrani::tools
