// KeptRecords: the records load() parsed last, each under the identity its
// file had before it was read, so that the reads a turn makes of one
// session (the input's checks, the stream, the compaction check, the
// follow-ups) parse a long session once, not once each.
//
// A parse is kept only when its file's identity can vouch for it: the file
// this store itself wrote last (the identity kept for save_carrying, taken
// right after the write), or a file left unchanged for longer than a tick
// of the coarse clock that stamps file times (an in-place change of the
// same size within one tick could keep every field of the identity). Any
// later change gives the file a new identity, and the next load reads it.
// Bounded by entries and by the bytes of the files kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/session/carry_basis.h"
#include "store/session/record.h"

namespace veltrani::store {

class KeptRecords {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::int64_t kMaxBytes = 64ll << 20;
  // Longer than a tick of the clock that stamps file times.
  static constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(1);

  // Whether a file with this identity, read now, has settled.
  static bool settled(const FileIdentity& identity);

  // The record kept for `id` if its file still has `now`'s identity.
  std::shared_ptr<const SessionRecord> find(std::string_view id, const FileIdentity& now) const;
  // The same, taken out of the keep for a writer to change, but only when
  // no reader holds it; otherwise none and the keep stays as it was.
  std::shared_ptr<SessionRecord> take(std::string_view id, const FileIdentity& now);
  // Keeps `record`, which nobody else may own (a writer may take it and
  // change it in place), for the file's identity; what it answers is a
  // reader's hold on it, as find() gives (the record itself when it is not
  // kept).
  std::shared_ptr<const SessionRecord> keep(std::string_view id, const FileIdentity& identity,
                                            std::shared_ptr<SessionRecord> record);
  void forget(std::string_view id);

 private:
  // Readers holding a kept record now. A hold is counted under the keep's
  // lock and let go with release order, so that a writer which takes the
  // record after reading none (with acquire order) comes after every read
  // of it: a count read from shared_ptr::use_count() orders nothing.
  using Readers = std::atomic<std::size_t>;
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<SessionRecord> record;
    std::shared_ptr<Readers> readers;
    mutable std::uint64_t used = 0;
  };
  // With `mu_` held.
  static std::shared_ptr<const SessionRecord> lend(const Entry& entry);

  mutable std::mutex mu_;
  mutable std::uint64_t tick_ = 0;
  std::int64_t bytes_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace veltrani::store
