// CramStore: the one owner of the data folder's "cram" folder, one sheet per
// file "{id}.json", the 20 newest kept. Every operation runs under the
// store's one lock; a caller's own read-modify-write (a drill) holds the
// lock through `guard` and uses only the *_unlocked operations meanwhile
// (the lock is not re-entrant).
//
// Reading never fails: an unsafe id, a missing or unreadable file, a file
// the strict reader refuses (logged as a corrupt document) and a file whose
// `id` is not its own name all read as absent, are left out of the list,
// never count against the 20 kept and are never pruned. Nothing is cached;
// building the store touches no file, and the first save makes the folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "store/cram/sheet.h"
#include "store/errors/store_error.h"

namespace veltrani::store {

class CramStore {
 public:
  static constexpr std::size_t kKept = 20;

  explicit CramStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  CramStore(const CramStore&) = delete;
  CramStore& operator=(const CramStore&) = delete;

  std::optional<CramSheet> get(std::string_view id) const;
  // Newest first: createdAt, then id, both descending byte by byte.
  std::vector<CramSheet> list() const;
  // Writes the sheet, then removes every sheet beyond the 20 newest (it
  // may be this one). A removal that fails is logged and passed over.
  std::expected<void, StoreError> save(const CramSheet& sheet) const;
  // True when the sheet's file was removed; false when no readable sheet
  // has this id (an unreadable file is left in place).
  std::expected<bool, StoreError> remove(std::string_view id) const;

  std::unique_lock<std::mutex> guard() const { return std::unique_lock<std::mutex>(lock_); }
  std::optional<CramSheet> get_unlocked(std::string_view id) const;
  // An id that cannot name a file is the corrupt-file error "unsafe cram
  // sheet id \"...\"" and writes nothing.
  std::expected<void, StoreError> put_unlocked(const CramSheet& sheet) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::vector<CramSheet> list_unlocked() const;

  std::filesystem::path dir_;
  mutable std::mutex lock_;
};

}  // namespace veltrani::store
