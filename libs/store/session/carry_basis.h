// CarryBasis: what ChatStore::save_carrying takes from the stored file,
// kept from the store's own last write of it, so that a save does not parse
// the whole session again only to learn its side fields.
//
// A basis is trusted only while the file still has the identity it had
// right after that write (device, inode, size, change and modify times to
// the nanosecond): every save replaces the file with a new inode, so any
// other write, ours or not, shows as a new identity and sends the caller
// back to the whole file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;

  // None when the path cannot be stat'ed (gone, unreadable).
  static std::optional<FileIdentity> of(const std::filesystem::path& path);
};

class CarryBasis {
 public:
  // What a reload of the file `written` was saved as would carry.
  static CarryBasis of(const SessionRecord& written);

  // Does to `record` what record.carry_side_fields_from(file) does, and
  // returns true; returns false, with `record` untouched, when the file holds
  // a message `record` lacks (only the whole file has its body).
  bool carry_into(SessionRecord& record) const;

  // The written record's side fields (SessionRecord::take_side_fields_from),
  // its messages left out.
  const SessionRecord& side_fields() const { return side_; }

 private:
  SessionRecord side_;
  std::vector<std::string> ids_;
  // The first marker with each id that has "details"."inverted".
  std::unordered_map<std::string, core::Json> inverted_;
};

// The bases of the sessions written last, a bounded number of them.
class CarryCache {
 public:
  // A turn's settlement finds its basis only while fewer other sessions than
  // this have saved since its input did; past that it parses the whole file
  // again. So the bound covers the turns of many learners at once, and a
  // basis is small (side fields and message ids).
  static constexpr std::size_t kMaxEntries = 512;

  // The basis kept for `id` if the file still has `now`'s identity.
  std::shared_ptr<const CarryBasis> find(std::string_view id, const FileIdentity& now) const;
  void keep(std::string_view id, const FileIdentity& identity, std::shared_ptr<const CarryBasis> basis);
  void forget(std::string_view id);

 private:
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const CarryBasis> basis;
    mutable std::uint64_t used = 0;
  };
  mutable std::mutex mu_;
  mutable std::uint64_t tick_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace veltrani::store
