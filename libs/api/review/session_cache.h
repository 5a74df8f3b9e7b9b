// The sessions a review request reads, kept parsed between requests. Each
// is kept under the identity of the file it was read from (device, inode,
// size, modification time): a session file that was replaced or changed is
// read again, an unchanged one is not parsed again. Every session save
// replaces its file (a new inode), so a kept record is never stale.
//
// A snapshot, once handed out, never changes; the next request that finds a
// file changed gets a new one. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/graph/marks.h"
#include "store/session/store.h"

namespace veltrani::api::review {

class SessionCache {
 public:
  // The sessions among `ids` that load now (missing, newer, damaged and
  // unsafe ones are left out), by id.
  std::shared_ptr<const store::SessionRecords> load(const store::ChatStore& chats, const std::vector<std::string>& ids);

 private:
  struct FileKey {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };

  std::mutex mu_;
  std::shared_ptr<const store::SessionRecords> records_ = std::make_shared<store::SessionRecords>();
  // Of every session file last found, loaded or not.
  std::unordered_map<std::string, FileKey> keys_;
};

}  // namespace veltrani::api::review
