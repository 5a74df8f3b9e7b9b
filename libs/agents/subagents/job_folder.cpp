/*
 * Makes a job's folder under an absolute base and deletes the tree when its owner goes; errors
 * while deleting are dropped.
 */
#include "agents/subagents/job_folder.h"

#include <stdlib.h>

#include <system_error>
#include <utility>

#include "core/fsio.h"
#include "core/io_error.h"

namespace veltrani::agents::subagents {

std::expected<JobFolder, std::string> JobFolder::create(const std::filesystem::path& root) {
  if (root.empty()) return std::unexpected(std::string("no scratch folder is configured"));
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::absolute(root, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto made = core::fsio::create_dir_all(base, 0700); !made) return std::unexpected(made.error().message());
  std::string templ = (base / "job-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `templ`, which therefore needs a writable
  // buffer and afterwards holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(core::IoError::last().message());
  return JobFolder(std::filesystem::path(templ));
}

JobFolder::~JobFolder() {
  // Empty after a move, so only the last owner deletes.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace veltrani::agents::subagents
