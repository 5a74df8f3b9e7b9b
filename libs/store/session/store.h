// ChatStore: every study session as one JSON file "{id}.json" in the data
// folder's chats folder. A save replaces the whole file atomically, so
// readers (which take no lock) see the old or the new file. A load parses
// the file unless it still has the identity of one parsed before and kept
// (kept_records.h): what it returns is always what the file holds now.
//
// Writers that read, change and write (update, save_carrying, holders of
// guard(id)) and remove take that session's lock, shared by every copy of
// the store; sessions never wait for each other. A file whose stored "id"
// differs from its name is refused as corrupt, so a write always goes to
// the file that was read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "store/errors/store_error.h"
#include "store/session/carry_basis.h"
#include "store/session/kept_records.h"
#include "store/session/record.h"
#include "store/session/session_locks.h"

namespace veltrani::store {

struct LoadOutcome {
  // A loaded record is shared, read-only, with the store's kept parse and
  // other readers of the same file; the first change asks for a copy of
  // its own, so that readers pay for no copy of a long session.
  struct Loaded {
    std::shared_ptr<const SessionRecord> shared;
    std::shared_ptr<SessionRecord> own;  // held by nobody else

    explicit Loaded(std::shared_ptr<const SessionRecord> record) : shared(std::move(record)) {}
    explicit Loaded(std::shared_ptr<SessionRecord> record) : own(std::move(record)) {}
    explicit Loaded(SessionRecord record) : own(std::make_shared<SessionRecord>(std::move(record))) {}
    // Copies would share `own`, which is changed in place: an outcome moves.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    Loaded(Loaded&&) noexcept = default;
    Loaded& operator=(Loaded&&) noexcept = default;
  };
  struct Missing {};
  // A "version" above what this build understands; the file is left alone.
  struct TooNew {
    std::uint32_t version = 0;
  };
  std::variant<Loaded, Missing, TooNew> value;

  // The record to change (or move from): copied from the shared one on the
  // first call.
  SessionRecord* loaded() {
    auto* l = std::get_if<Loaded>(&value);
    if (l == nullptr) return nullptr;
    if (!l->own) {
      l->own = std::make_shared<SessionRecord>(*l->shared);
      l->shared.reset();
    }
    return l->own.get();
  }
  // The record to read: never a copy.
  const SessionRecord* loaded() const {
    const auto* l = std::get_if<Loaded>(&value);
    if (l == nullptr) return nullptr;
    return l->own ? l->own.get() : l->shared.get();
  }
  const SessionRecord* view() const { return loaded(); }
  // The record as a value readers can keep past this outcome, which it
  // spends: a record of the outcome's own is handed over, not copied.
  std::shared_ptr<const SessionRecord> shared() && {
    auto* l = std::get_if<Loaded>(&value);
    if (l == nullptr) return nullptr;
    if (l->own) return std::move(l->own);
    return std::move(l->shared);
  }
  bool missing() const { return std::holds_alternative<Missing>(value); }
  const TooNew* too_new() const { return std::get_if<TooNew>(&value); }
};

class ChatStore {
 public:
  static constexpr std::uint32_t kVersion = 1;

  // Touches no file; the folder is made by the first save. The clock stamps
  // the names of kept copies of corrupt files.
  explicit ChatStore(const core::DataDir& data_dir, const core::Clock& clock = core::system_clock());

  // UnsafeId unless the id is [A-Za-z0-9_-]+.
  std::expected<std::filesystem::path, StoreError> path_for(std::string_view id) const;

  // Missing when no file; Io / Corrupt with the path otherwise; TooNew (logged
  // as a warning) for a version of 2 or more. No lock.
  std::expected<LoadOutcome, StoreError> load(std::string_view id) const;

  // Writes the record (stamped "version" 1; the record itself is unchanged)
  // to the file named by its "id". No lock.
  std::expected<void, StoreError> save(const SessionRecord& record) const;

  // Under the lock: re-reads the file, carries the fields other writers own
  // into `record` (SessionRecord::carry_side_fields_from), and saves it.
  // When the file is still the one this store last wrote under the lock,
  // the side fields kept from that write stand in for the re-read
  // (carry_basis.h); the bytes written are the same.
  //   Loaded   carry, save
  //   Missing  refuse with Other: a session deleted meanwhile stays deleted
  //   Io       return the error, write nothing (a stale copy must never win
  //            over what others saved because a read failed)
  //   Corrupt  keep the damaged bytes as "{id}.json.corrupt-{ms}", then save
  //   TooNew   refuse with Other; the newer file stays
  std::expected<void, StoreError> save_carrying(SessionRecord& record) const;
  // The same for a record the caller is done with: it becomes what the
  // store's next load of this session returns, without a copy.
  std::expected<void, StoreError> save_carrying(SessionRecord&& record) const;

  // The session's writer lock, for callers that load and save themselves.
  SessionLocks::Held guard(std::string_view id) const { return locks_->lock(id); }

  // Lock, load, change, save. `change(SessionRecord&)` returns
  // std::expected<T, E> with E constructible from StoreError. Gives none
  // (without calling `change`) when the session is missing or too new; a
  // load or save error comes back as E; a failed change saves nothing. For
  // T = void the value is true when the change ran.
  template <typename F>
  auto update(std::string_view id, F&& change) const;

  // update() for a writer that goes on with the record it saved (a turn
  // starting from its learner's input): the record comes back beside the
  // change's value, none when the session is missing or too new, instead of
  // being kept for readers, so that a long session is not copied. Until the
  // next save keeps one, the next load parses the file. `change` returns
  // std::expected<T, E> with a T that is not void.
  template <typename F>
  auto update_taking(std::string_view id, F&& change) const;

  // Whether load() would give a record (true), or find the session missing
  // or too new (false), or fail (its error): without a parse when the file
  // is the one this store last wrote or a record kept for it.
  std::expected<bool, StoreError> probe(std::string_view id) const;

  // The session's model settings as load() would give them (none inside
  // when the session is missing or too new), without a parse when the file
  // is the one this store last wrote or a record kept for it.
  std::expected<std::optional<SessionModelSettings>, StoreError> settings_of(std::string_view id) const;

  // A missing file is success. Under the lock, so that a writer that loaded
  // the session either saves before the removal or finds it gone: a removed
  // session never comes back.
  std::expected<void, StoreError> remove(std::string_view id) const;
  // False for unsafe ids and when the path's metadata cannot be read.
  bool exists(std::string_view id) const;
  // Ids of "*.json" files whose stem is a safe id, sorted bytewise; empty
  // when the folder does not exist.
  std::expected<std::vector<std::string>, StoreError> list_ids() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  // save() under the session's lock, keeping what the next save_carrying
  // needs of the file just written, and the record itself for the next
  // load. `spent`, when given, is `record` itself and is moved into the
  // keep instead of copied.
  std::expected<void, StoreError> save_kept(const SessionRecord& record, SessionRecord* spent = nullptr) const;
  // save() under the session's lock, keeping only what the next
  // save_carrying needs; the next load parses the file. The identity of the
  // file written, none when it cannot be read back.
  std::expected<std::optional<FileIdentity>, StoreError> save_vouched(const SessionRecord& record) const;
  // What this store holds of the file at `path` as it is now, with no parse:
  // the side fields of its own last write of it (messages left out), or a
  // record kept for it; none when it holds neither. Either is a record of
  // this id in this build's version.
  std::shared_ptr<const SessionRecord> vouched(std::string_view id, const std::filesystem::path& path) const;
  // load() for a writer holding the session's lock: the kept record itself
  // when no reader holds it (the writer changes it in place and the next
  // save keeps it again), else what load() gives.
  std::expected<LoadOutcome, StoreError> load_to_change(std::string_view id) const;
  std::expected<void, StoreError> save_carrying(SessionRecord& record, SessionRecord* spent) const;
  // The locked load and change both updates share: none (as Out{}) for a
  // missing or too new session, the change's error as it is, else what
  // `finish(record, change's value)` makes of the changed record.
  template <typename Out, typename F, typename Finish>
  auto change_locked(std::string_view id, F&& change, Finish&& finish) const;

  std::filesystem::path dir_;
  std::shared_ptr<SessionLocks> locks_;
  std::shared_ptr<CarryCache> carried_;
  std::shared_ptr<KeptRecords> parsed_;
  const core::Clock* clock_;
};

template <typename Out, typename F, typename Finish>
auto ChatStore::change_locked(std::string_view id, F&& change, Finish&& finish) const {
  using R = std::invoke_result_t<F, SessionRecord&>;
  using E = typename R::error_type;
  using Result = std::expected<Out, E>;
  static_assert(std::is_constructible_v<E, StoreError>, "the change's error type must be constructible from StoreError");

  auto lock = guard(id);
  auto outcome = load_to_change(id);
  if (!outcome) return Result(std::unexpect, E(std::move(outcome.error())));
  SessionRecord* record = outcome->loaded();
  if (record == nullptr) return Result(Out{});
  R r = std::invoke(std::forward<F>(change), *record);
  if (!r) return Result(std::unexpect, std::move(r.error()));
  return std::invoke(std::forward<Finish>(finish), *record, std::move(r));
}

template <typename F>
auto ChatStore::update(std::string_view id, F&& change) const {
  using R = std::invoke_result_t<F, SessionRecord&>;
  using T = typename R::value_type;
  using E = typename R::error_type;
  using Out = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  using Result = std::expected<Out, E>;
  return change_locked<Out>(id, std::forward<F>(change), [this](SessionRecord& record, R&& r) {
    if (auto saved = save_kept(record, &record); !saved) return Result(std::unexpect, E(std::move(saved.error())));
    if constexpr (std::is_void_v<T>) {
      return Result(true);
    } else {
      return Result(Out(std::move(*r)));
    }
  });
}

template <typename F>
auto ChatStore::update_taking(std::string_view id, F&& change) const {
  using R = std::invoke_result_t<F, SessionRecord&>;
  using T = typename R::value_type;
  using E = typename R::error_type;
  using Out = std::optional<std::pair<T, SessionRecord>>;
  using Result = std::expected<Out, E>;
  static_assert(!std::is_void_v<T>, "update_taking hands back the change's value beside the record");
  return change_locked<Out>(id, std::forward<F>(change), [this](SessionRecord& record, R&& r) {
    if (auto saved = save_vouched(record); !saved) return Result(std::unexpect, E(std::move(saved.error())));
    record.version = kVersion;
    return Result(Out(std::in_place, std::move(*r), std::move(record)));
  });
}

}  // namespace veltrani::store
