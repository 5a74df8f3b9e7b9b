// One attach action's staging batch: files and folders given by path or
// arriving as upload parts are copied into a private batch folder, hashed
// in the same pass and held to the action's caps; the commit turns them
// into attachment records, storing each distinct content once per session.
//
// Promises: nothing of the batch outlives it. Its folder is deleted when
// the batch is committed, dropped or abandoned on any error path. Refusals
// by the caps and the skip rules are recorded, never errors. A batch is
// used by one thread at a time, under the session's lock (the caller's).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/fsio.h"
#include "core/random.h"
#include "store/attachstore/copy.h"
#include "store/attachstore/flush.h"
#include "store/errors/store_error.h"
#include "store/session/attachments.h"

namespace veltrani::store::attachstore {

// The action's limits (both attach routes pass these values).
struct AttachCaps {
  std::uint64_t max_file_bytes = 104857600;    // 100 MiB a file
  std::uint64_t max_action_bytes = 524288000;  // 500 MiB an action
  std::uint64_t max_action_files = 2000;       // folder members included
};

// Folder entries an action may visit, skipped entries a folder records,
// member files a folder record previews.
inline constexpr std::uint64_t kMaxEntries = 20000;
inline constexpr std::size_t kMaxSkipped = 1000;
inline constexpr std::size_t kPreviewFiles = 200;

// The action's counters held against its caps. A file is admitted twice:
// with its listed size before it is copied, and with the bytes actually
// copied. Sums saturate instead of wrapping.
struct Admission {
  explicit Admission(AttachCaps limits = {}) : caps(limits) {}

  AttachCaps caps;
  std::uint64_t total_bytes = 0;  // bytes accepted so far
  std::uint64_t file_count = 0;   // files accepted so far
  bool cap_hit = false;           // sticky: every later file is refused "cap"

  // Over the file cap: "too_large" (cap_hit untouched); then "cap" when
  // cap_hit is set or the file would pass the action's file or byte cap
  // (which sets it); none when admitted.
  std::optional<SkipReason> admit(std::uint64_t n);
  // The same with the copied size, against the file and byte caps only.
  std::optional<SkipReason> readmit(std::uint64_t copied);
  void accept(std::uint64_t n);
};

// One accepted member file of a folder.
struct MemberFile {
  std::string path;  // starting with the folder's cleaned name, "/"-joined
  std::uint64_t size = 0;
  std::string digest;  // 64 lower-case hex digits
};

// One copy ready for the commit; its fields become the record's.
struct Staged {
  std::optional<std::uint64_t> file_count;  // folders only
  std::string id;                           // also its folder in the batch folder
  std::string name;
  std::vector<Skipped> skipped;  // folders only, at most kMaxSkipped
  std::string content_hash;      // "sha256:" + 64 hex digits
  std::vector<TreeEntry> preview;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  AttachmentKind kind = AttachmentKind::File;
  std::optional<ReadAs> read_as;
};

// A folder being copied by path.
struct FolderCopy {
  std::filesystem::path root;  // canonical; links are followed only to regular files inside it
  core::UniqueFd root_fd;
  std::vector<MemberFile> files;
  std::vector<std::filesystem::path> copies;  // where each of `files` was copied
  std::vector<Skipped> skipped;
  std::uint64_t total = 0;
  Flusher flusher;  // the member copies, tagged by their index in `files`

  // Records the entry unless kMaxSkipped are already recorded.
  void skip(std::string path, SkipReason reason);
};

// A folder arriving as upload members, gathered by its name.
struct FolderUpload {
  std::string id;
  std::string name;
  std::vector<MemberFile> files;  // in arrival order
  std::vector<Skipped> skipped;
  std::set<std::string> reported;  // skipped sub-folders already recorded
  std::uint64_t total = 0;
};

// The upload part being received.
struct Upload {
  struct Member {
    std::size_t folder = 0;  // index in the batch's folder uploads
    std::string path;        // cleaned components, "/"-joined, folder name first
  };
  std::string id;
  std::string name;
  std::filesystem::path path;  // where the accepted part ends up
  std::filesystem::path part;  // where its bytes are written meanwhile
  std::string head;
  std::optional<std::string> declared_type;  // normalised
  std::optional<Member> member;
  Sha256 hasher;
  std::uint64_t written = 0;
  core::UniqueFd file;
  std::optional<SkipReason> verdict;  // none while accepting
};

// What a commit produced: the new records in staged order and the storage
// ids of the copies it moved into the session folder.
struct Committed {
  std::vector<Attachment> records;
  std::vector<std::string> created;
};

// "sha256:" + the digest of the folder's cleaned name followed, for each
// member in order, by "\n", its path, NUL, its decimal size, NUL and its
// hex digest.
std::string folder_hash(std::string_view name, std::span<const MemberFile> files);

class Batch {
 public:
  Batch(Batch&& other) noexcept;
  Batch& operator=(Batch&&) = delete;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Deletes the batch folder and everything still in it.
  ~Batch();

  // Stages the file or folder at an absolute local path. Refusals become
  // skip entries; the error is a message for that path alone and leaves the
  // batch usable: "not an absolute path", "cannot read it: {err}",
  // "not a regular file or folder", or a store error's text.
  std::expected<void, std::string> add_path(std::string_view path);

  // Upload parts (see upload.cpp): a single file, or a member of an
  // uploaded folder given by its path below the folder's parent; then its
  // bytes. A new begin, upload_end or the commit finishes the part.
  std::expected<void, StoreError> upload_begin(std::string_view file_name,
                                               std::optional<std::string_view> declared_type);
  std::expected<void, StoreError> upload_begin_member(std::string_view relative_path,
                                                      std::optional<std::string_view> declared_type);
  std::expected<void, StoreError> upload_chunk(std::string_view bytes);
  std::expected<void, StoreError> upload_end();

  // Stores every staged copy whose content the session does not hold yet
  // (records in `existing` first, then this commit's own) and returns the
  // new records. Consumes the batch: its folder is gone afterwards, whether
  // the commit succeeded or not.
  std::expected<Committed, StoreError> commit(std::span<const Attachment> existing,
                                              std::string_view created_at) &&;

  // A new "att" identifier.
  std::expected<std::string, StoreError> new_id();

  // Top-level files refused by size or caps (of upload parts, the first
  // kMaxSkipped); the caller takes them before committing.
  std::vector<Skipped> take_skipped() { return std::exchange(skipped_, {}); }

  const std::filesystem::path& batch_dir() const { return batch_dir_; }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  const AttachCaps& caps() const { return admission_.caps; }
  const std::vector<Staged>& staged() const { return staged_; }
  const std::vector<Skipped>& skipped() const { return skipped_; }
  std::uint64_t total_bytes() const { return admission_.total_bytes; }
  std::uint64_t file_count() const { return admission_.file_count; }
  std::uint64_t entries_seen() const { return entries_seen_; }
  bool cap_hit() const { return admission_.cap_hit; }
  bool stopped() const { return stopped_; }

 private:
  friend class AttachmentStore;
  Batch(std::filesystem::path batch_dir, std::filesystem::path session_dir, AttachCaps caps,
        core::RandomSource& random, const core::Clock& clock);

  std::expected<void, std::string> add_file(const std::filesystem::path& source, std::string name,
                                            std::uint64_t size);
  std::expected<void, std::string> add_folder(const std::filesystem::path& source, std::string name);
  void copy_dir(int source_fd, const std::filesystem::path& destination, const std::string& relative,
                FolderCopy& copy);
  void copy_entry(int dir_fd, const std::string& raw_name, const std::filesystem::path& destination,
                  const std::string& child, FolderCopy& copy);
  void copy_member(int source_fd, std::uint64_t size, const std::filesystem::path& destination,
                   const std::string& child, FolderCopy& copy);
  // Waits for the members' flushes; a member whose flush failed is taken
  // back out as unreadable.
  void settle_flushes(FolderCopy& copy);

  std::expected<void, StoreError> start_part(Upload upload);
  std::expected<void, StoreError> end_file(Upload& upload);
  std::expected<void, StoreError> end_member(Upload& upload);
  // Hands an accepted part's file to the flusher of the uploads.
  void flush_part(Upload& upload);
  void finish_folders();
  void discard();

  std::filesystem::path batch_dir_;
  std::filesystem::path session_dir_;
  Admission admission_;
  core::RandomSource* random_;
  const core::Clock* clock_;
  std::vector<Staged> staged_;
  std::vector<Skipped> skipped_;
  std::vector<FolderUpload> folder_uploads_;
  std::optional<Upload> upload_;
  std::unique_ptr<Flusher> part_flusher_;               // the accepted parts, tagged by
  std::vector<std::filesystem::path> flushed_parts_;  // their index here
  std::uint64_t entries_seen_ = 0;
  bool stopped_ = false;
};

}  // namespace veltrani::store::attachstore
