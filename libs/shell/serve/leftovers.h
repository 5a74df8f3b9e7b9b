// What a program killed mid-write leaves in the data folder, removed once
// at start-up. It runs under the data-folder lock, before the core starts,
// so nothing of ours can be writing any of it.
//
// Removed: the atomic writer's temporary files (".{name}.{16 hex}.tmp") in
// the stores' own folders (the data folder itself, "chats", "jobs",
// "graph", "cram"); every batch in "attachments/.staging"; the attachment
// folder of a session whose file is gone; everything in the data folder's
// "job-scratch" and ".import-staging". Never touched: the learner's stored attachment files,
// folders that are not ours (the Claude Code configuration), files with
// other names.
#pragma once

#include <filesystem>
#include <vector>

namespace veltrani::shell::serve {

struct SweepReport {
  std::vector<std::filesystem::path> removed;  // each removed file or folder, in the order removed
  std::vector<std::filesystem::path> failed;   // found but could not be removed (left for the next start)
};

SweepReport sweep_leftovers(const std::filesystem::path& data_dir);

// The start-up step both programs run right after taking the lock: the
// sweep, logged as one info record when it removed anything (and a warning
// for what it could not remove).
void sweep_at_start(const std::filesystem::path& data_dir);

}  // namespace veltrani::shell::serve
