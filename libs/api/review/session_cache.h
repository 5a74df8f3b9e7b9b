// The sessions that the review and map requests read, kept parsed between
// requests. Each is kept under the identity of the file it was read from
// (device, inode, size, modification time): a session file that was
// replaced or changed is read again, an unchanged one is not parsed again.
// Every session save replaces its file (a new inode), so a kept record is
// never stale. Whole records are kept for the sessions a map names; of
// every session, only its extraction runs' usage (the cost route's).
//
// The map's answer also keeps "review.json" and the map's "positions.json"
// parsed the same way: each of their writers replaces the file whole too.
//
// A snapshot, once handed out, never changes; the next request that finds a
// file changed gets a new one. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/graph/marks.h"
#include "store/graph/positions.h"
#include "store/graph/store.h"
#include "store/review/store.h"
#include "store/session/store.h"
#include "store/session/usage.h"

namespace veltrani::api::review {

using RunsBySession = std::unordered_map<std::string, std::vector<store::RunUsage>>;

class SessionCache {
 public:
  // The sessions among `ids` that load now (missing, newer, damaged and
  // unsafe ones are left out), by id.
  std::shared_ptr<const store::SessionRecords> load(const store::ChatStore& chats, const std::vector<std::string>& ids);
  // The extraction runs of the sessions among `ids` that load now, by id.
  std::shared_ptr<const RunsBySession> runs(const store::ChatStore& chats, const std::vector<std::string>& ids);

  // The review document as ReviewStore::load reads it now (a missing file
  // is read, as empty, every time).
  std::shared_ptr<const store::ReviewDoc> review_doc(const store::ReviewStore& review);
  // The drawn positions as GraphStore::load_positions reads them now.
  std::shared_ptr<const std::optional<store::PositionsDoc>> positions(const store::GraphStore& graph);

  // The change time is part of a file's identity: unlike the modification
  // time, nobody can set it back.
  struct FileKey {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };

 private:
  std::mutex mu_;
  std::shared_ptr<const store::SessionRecords> records_ = std::make_shared<store::SessionRecords>();
  // Of every session file last found, loaded or not.
  std::unordered_map<std::string, FileKey> keys_;

  template <typename T>
  struct KeptFile {
    std::mutex mu;
    std::optional<FileKey> key;
    std::shared_ptr<const T> value;
  };
  KeptFile<store::ReviewDoc> review_doc_;
  KeptFile<std::optional<store::PositionsDoc>> positions_;

  std::mutex runs_mu_;
  std::shared_ptr<const RunsBySession> runs_ = std::make_shared<RunsBySession>();
  std::unordered_map<std::string, FileKey> run_keys_;
};

}  // namespace veltrani::api::review
