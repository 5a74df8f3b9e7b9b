// JobStore: the background jobs' records, one pretty-printed JSON file
// "{id}.json" per job in the data folder's "jobs" folder. No cache: every
// read goes to the folder; a save replaces one file atomically and then
// calls the notifier (the core announces "jobs-changed" through it).
//
// Every id passes core::datadir::is_safe_file_id before it becomes a path;
// one that does not gives StoreError::UnsafeId and touches nothing.
//
// A record changes only through `update`, which loads, changes and saves it
// under a lock of its id, so that a job's progress writes, its completion,
// the learner's abort and the delivery mark never undo one another. The
// lock is held for file work only: `change` and the notifier must not call
// back into the store, and nobody holding the lock may wait for the wake
// pipeline (whose ledger takes job locks under its own lock). `save` takes
// the same lock; `delete_for_chat` takes it per file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_dir.h"
#include "store/errors/store_error.h"
#include "store/jobs/record.h"

namespace veltrani::store {

class JobStore {
 public:
  // Called after every successful save, on the saving thread, with the
  // record as saved; may be called from any thread at once.
  using Notifier = std::function<void(const JobRecord&)>;

  // What `update` did: the record as it stands after the call (none when
  // its file does not exist), and whether `change` asked for a save that
  // then succeeded.
  struct Updated {
    std::optional<JobRecord> record;
    bool saved = false;
  };
  // Why `update` failed: reading the record, or saving the change (the
  // file then holds what it held before).
  struct UpdateError {
    bool saving = false;
    StoreError error;
  };

  // Touches no file.
  explicit JobStore(const core::DataDir& data_dir);

  // Replaces any earlier notifier.
  JobStore with_notifier(Notifier notifier) &&;

  const std::filesystem::path& dir() const { return dir_; }
  std::expected<std::filesystem::path, StoreError> path_for(std::string_view id) const;

  // None when the file does not exist; Io for an unreadable file, Corrupt
  // (naming key, line and column) for one that does not read as a record.
  std::expected<std::optional<JobRecord>, StoreError> load(std::string_view id) const;
  // Writes the file named by the record's own id, then notifies. Text that
  // is not valid UTF-8 is saved with U+FFFD in its place.
  std::expected<void, StoreError> save(const JobRecord& record) const;
  // Under the id's lock: load, `change`, and a save when `change` returns
  // true. A missing file calls nothing.
  std::expected<Updated, UpdateError> update(std::string_view id,
                                             const std::function<bool(JobRecord&)>& change) const;

  // Every readable record of the folder, sorted by id byte for byte (stable:
  // equal ids keep the folder's order). Only names "{safe id}.json" are
  // read; files that vanish, cannot be read or do not parse are skipped. A
  // missing folder is empty; one that cannot be read is Io.
  std::expected<std::vector<JobRecord>, StoreError> list() const;
  std::expected<std::vector<JobRecord>, StoreError> list_for_chat(std::string_view chat_id) const;
  // The first listed record of the session and tool call.
  std::expected<std::optional<JobRecord>, StoreError> find_by_tool_call(std::string_view chat_id,
                                                                       std::string_view tool_call_id) const;
  // Removes the files named by the ids of the session's listed records and
  // counts them; a file already gone is not counted. The first other
  // failure ends it (what was removed stays removed). Notifies nobody.
  std::expected<std::uint64_t, StoreError> delete_for_chat(std::string_view chat_id) const;

 private:
  struct Locks;

  std::expected<void, StoreError> save_locked(const JobRecord& record) const;

  std::filesystem::path dir_;
  std::shared_ptr<const Notifier> notifier_;
  std::shared_ptr<Locks> locks_;
};

}  // namespace veltrani::store
