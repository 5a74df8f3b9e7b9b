// walk_files: the bounded, iterative walk of a folder tree that find and
// grep use. Files of a folder come before its sub-folders; entries are in
// order of their lower-cased names (stable); sub-folders are taken one
// after another, each completely. Symbolic links are neither followed nor
// reported, and ".git", "node_modules", "Library" and ".Trash" folders are
// skipped at any depth. Unreadable folders and entries are skipped
// silently. The token and the deadline are checked before each folder and
// each entry.
//
// The walk holds descriptors, never re-resolves paths: every sub-folder is
// opened beneath its parent with O_NOFOLLOW, so nothing reached is outside
// the start folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/io_error.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::tools {

enum class WalkOutcome { Finished, TimedOut, Cancelled, Stopped };

struct WalkedFile {
  int dir_fd;                 // the open folder holding the file
  std::string_view name;      // the raw file name in that folder
  std::string_view relative;  // segments joined by "/", invalid UTF-8 as U+FFFD
  std::string_view raw_relative;  // the same in the names' own bytes

  // Opens the file read-only without following a link.
  std::expected<core::UniqueFd, core::IoError> open() const;
};

// The visitor returns false to stop (the walk then ends Stopped).
using WalkVisitor = std::function<bool(const WalkedFile&)>;

WalkOutcome walk_files(const core::UniqueFd& start_dir, const rt::CancellationToken& cancel,
                       rt::Clock::time_point deadline, const WalkVisitor& visit);

// Opens a file the walk reported, later, by its raw relative path beneath
// the start folder; no link is followed on the way.
std::expected<core::UniqueFd, core::IoError> open_walked(const core::UniqueFd& start_dir,
                                                         const std::string& raw_relative);

// The key entries are sorted by: the name lower-cased (full Unicode mapping).
std::string sort_key(std::string_view utf8_name);

}  // namespace veltrani::tools
