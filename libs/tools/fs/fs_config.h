// FsConfig: the session's attachments folder, the only place the file tools
// may read, and the rule that maps a path given by the model onto it.
//
// Confinement holds at open time, not only when a path is checked: every
// open goes through openat2(RESOLVE_BENEATH) on a descriptor of the folder,
// so a symbolic link swapped in after resolve still cannot lead outside.
// Links that stay inside the folder are followed; dangling links are
// refused (their target cannot be checked).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/io_error.h"

namespace veltrani::tools {

// A path that resolve accepted. It may name nothing yet (the tool then
// reports the missing file in its own words).
class ResolvedPath {
 public:
  // The canonical path when the entry exists, else the canonical folder
  // joined with the relative path.
  const std::filesystem::path& path() const { return path_; }

  // Opens the entry beneath the attachments folder with `flags` (O_CLOEXEC
  // is added); a link that leads out fails with EXDEV.
  std::expected<core::UniqueFd, core::IoError> open(int flags) const;

 private:
  friend class FsConfig;
  std::shared_ptr<const core::UniqueFd> root_;
  std::string relative_;  // "." for the folder itself
  std::filesystem::path path_;
};

class FsConfig {
 public:
  // Nothing is checked or created; the folder may appear later.
  static std::shared_ptr<const FsConfig> create(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Maps the model's path (absent, empty or blank: the folder itself) onto
  // the folder, or gives the refusal sentence meant for the model.
  std::expected<ResolvedPath, std::string> resolve(std::optional<std::string_view> path) const;

  explicit FsConfig(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

// The refusal of a path outside the folder ({path} as the model gave it, trimmed).
std::string outside_attachments_text(std::string_view path);
// The refusal when the folder does not exist.
extern const std::string_view kNothingAttachedText;

}  // namespace veltrani::tools
