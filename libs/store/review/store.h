// ReviewStore: the one owner of "review.json". Every change goes through
// `update`, a read-modify-write under the store's lock; nothing is cached,
// so every call reads the file and every change rewrites it whole and
// atomically (readers see the old or the new file, never a torn one).
//
// A missing, unreadable or corrupt file reads as the empty document (a
// corrupt one is logged as a warning) and is replaced by the next change.
// The lock is not re-entrant: a change passed to `update` must not call
// `load`, `guard` or `update` of the same store.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "store/errors/store_error.h"
#include "store/review/doc.h"
#include "store/review/zone.h"

namespace veltrani::store {

// What `update` gives back: the change's value and whether the file was
// written.
template <typename T>
struct Updated {
  T value;
  bool changed = false;
};

class ReviewStore {
 public:
  // Touches no file. The zone decides "today" for every rule the callers run
  // under this store; by default the host's.
  explicit ReviewStore(std::filesystem::path path,
                       std::shared_ptr<const DayZone> zone = std::make_shared<HostZone>());
  ReviewStore(const ReviewStore&) = delete;
  ReviewStore& operator=(const ReviewStore&) = delete;

  // Under the lock: the document as the file holds it now.
  ReviewDoc load() const;
  // The same without the lock; only for a caller that holds guard().
  ReviewDoc read() const;
  // The lock, released when the guard is dropped.
  std::unique_lock<std::mutex> guard() const { return std::unique_lock<std::mutex>(lock_); }

  // Under the lock: reads the document, runs `change(ReviewDoc&)` on a copy,
  // and writes the copy when it differs from what was read, or when the file
  // does not exist yet. `change` returns std::expected<T, E> with E
  // constructible from StoreError; a failed change writes nothing and its
  // error comes back unchanged, a failed write comes back as E. For T = void
  // the value is std::monostate.
  template <typename F>
  auto update(F&& change) const;

  const std::filesystem::path& path() const { return path_; }
  const DayZone& zone() const { return *zone_; }
  const std::shared_ptr<const DayZone>& shared_zone() const { return zone_; }

 private:
  // Writes `next` unless it equals `before` and the file exists; whether it
  // wrote.
  std::expected<bool, StoreError> commit(const ReviewDoc& before, const ReviewDoc& next) const;

  std::filesystem::path path_;
  mutable std::mutex lock_;
  std::shared_ptr<const DayZone> zone_;
};

template <typename F>
auto ReviewStore::update(F&& change) const {
  using R = std::invoke_result_t<F, ReviewDoc&>;
  using T = typename R::value_type;
  using E = typename R::error_type;
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Result = std::expected<Updated<V>, E>;
  static_assert(std::is_constructible_v<E, StoreError>,
                "the change's error type must be constructible from StoreError");

  auto lock = guard();
  const ReviewDoc before = read();
  ReviewDoc next = before;
  R r = std::invoke(std::forward<F>(change), next);
  if (!r) return Result(std::unexpect, std::move(r.error()));
  auto wrote = commit(before, next);
  if (!wrote) return Result(std::unexpect, E(std::move(wrote.error())));
  if constexpr (std::is_void_v<T>) {
    return Result(Updated<V>{std::monostate{}, *wrote});
  } else {
    return Result(Updated<V>{std::move(*r), *wrote});
  }
}

}  // namespace veltrani::store
