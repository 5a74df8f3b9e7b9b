// The attachment store: the data folder's "attachments" folder, holding one
// folder per session with one folder per stored copy, and a shared
// ".staging" folder where attach actions assemble their batches.
//
//   attachments/{sessionId}/{storageId}/{name}            a stored file
//   attachments/{sessionId}/{storageId}/{folderName}/...  a stored folder
//   attachments/.staging/{sessionId}-{batchId}/...        one action's batch
//
// Session and storage ids are used as folder names only after the safe-id
// test; stored paths and member paths are resolved beneath the session
// folder, never outside it. The store takes no session lock itself: callers
// hold `session_lock` across every change of one session's attachments.
// Thread-safe; one instance per process.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/random.h"
#include "store/attachstore/batch.h"
#include "store/errors/store_error.h"
#include "store/session/attachments.h"

namespace veltrani::store::attachstore {

// One file of a stored attachment.
struct StoredFile {
  std::string display_path;  // the attachment's name, then "/" and the member path for a folder member
  std::string member_path;   // inside the stored folder, "/"-joined; empty for a single file
  std::filesystem::path disk_path;
};

// Why a stored file or member cannot be resolved.
enum class ResolveError {
  NotFound,  // the copy or member is missing, or the session id or stored path is unusable
  Outside,   // a member of a single file, a member path that is not plain, or a target leaving the folder
};

// Lists the regular files below `folder` depth first, each level ordered by
// lower-cased name (stable); links, devices, pipes and entries that cannot
// be read are left out. Member paths start with `prefix` (none when empty).
void walk_stored(const std::filesystem::path& folder, std::string_view prefix, std::vector<StoredFile>& out);

class AttachmentStore {
 public:
  // Touches no file; the folder is made by the first batch that needs it.
  explicit AttachmentStore(const core::DataDir& data, core::RandomSource& random = core::system_random(),
                           const core::Clock& clock = core::system_clock());

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path staging_dir() const { return root_ / ".staging"; }

  // The session's mutex (made on first request, never removed); the caller
  // locks it.
  std::shared_ptr<std::mutex> session_lock(std::string_view session);

  // A new, empty batch in staging. Batch folders that earlier actions of
  // this session left behind (a crash) are deleted first.
  std::expected<Batch, StoreError> begin(std::string_view session, AttachCaps caps);

  // The files of a stored attachment; empty when it is gone or unusable.
  std::vector<StoredFile> files(std::string_view session, const Attachment& attachment) const;

  // The canonical path of the stored file, or of the member of a stored
  // folder, found without ever leaving the attachment's folder.
  std::expected<std::filesystem::path, ResolveError> resolve(std::string_view session, const Attachment& attachment,
                                                             std::optional<std::string_view> member) const;

  // Deletes every copy in the session folder whose storage id is not kept,
  // logging a warning for each; failures are ignored.
  void sweep_orphans(std::string_view session, const std::unordered_set<std::string>& keep) const;

  // Deletes one stored copy, or the whole session folder; a missing folder
  // is success. Links inside are removed, never followed.
  std::expected<void, StoreError> remove_storage(std::string_view session, std::string_view storage) const;
  std::expected<void, StoreError> remove_session(std::string_view session) const;

 private:
  std::filesystem::path root_;
  core::RandomSource* random_;
  const core::Clock* clock_;
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace veltrani::store::attachstore
