#include "store/session/store.h"

#include <fmt/format.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>

#include "core/fsio.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/jsonio/jsonio.h"
#include "store/session/session_file.h"

namespace veltrani::store {
namespace fs = std::filesystem;

namespace {

// What listing does when a read of the folder fails: skip and read on, and
// give up after this many failures in a row (the stream may not move past
// a bad block).
constexpr int kListFailuresInARow = 4;

}  // namespace

ChatStore::ChatStore(const core::DataDir& data_dir, const core::Clock& clock)
    : dir_(data_dir.chats_dir()),
      locks_(std::make_shared<SessionLocks>()),
      carried_(std::make_shared<CarryCache>()),
      parsed_(std::make_shared<KeptRecords>()),
      clock_(&clock) {}

std::expected<fs::path, StoreError> ChatStore::path_for(std::string_view id) const {
  if (!core::datadir::is_safe_file_id(id)) return std::unexpected(StoreError::unsafe_id(std::string(id)));
  return dir_ / (std::string(id) + ".json");
}

std::expected<LoadOutcome, StoreError> ChatStore::load(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Taken before the read: a file replaced meanwhile shows a new identity
  // next time and is read again.
  const auto identity = FileIdentity::of(*path);
  if (identity) {
    if (auto kept = parsed_->find(id, *identity)) return LoadOutcome{LoadOutcome::Loaded{std::move(kept)}};
  }
  auto bytes = core::fsio::read_file(*path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return LoadOutcome{LoadOutcome::Missing{}};
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  // The version decides before the record is read (session_file.h): a newer
  // build may have changed the shape too, and a file taken for damaged would
  // be written over by save_carrying.
  auto read = session_file::read(*bytes, bytes->capacity() - bytes->size(), kVersion);
  if (!read) return std::unexpected(StoreError::corrupt(*path, std::move(read.error())));
  if (const auto* newer = std::get_if<session_file::TooNew>(&*read)) {
    logging::warn("veltrani_store::session", "session record is newer than this build; reading as absent (downgrade refusal)",
                  {{"chat", id}, {"found", newer->text}, {"supported", kVersion}});
    return LoadOutcome{LoadOutcome::TooNew{newer->version}};
  }
  auto& record = std::get<SessionRecord>(*read);
  if (record.id != id) {
    return std::unexpected(StoreError::corrupt(
        *path, fmt::format("the stored id {} does not match the file name", core::utf8::debug_quoted(record.id))));
  }
  if (identity && (KeptRecords::settled(*identity) || carried_->find(id, *identity))) {
    auto held = parsed_->keep(id, *identity, std::make_shared<SessionRecord>(std::move(record)));
    return LoadOutcome{LoadOutcome::Loaded{std::move(held)}};
  }
  return LoadOutcome{LoadOutcome::Loaded{std::move(record)}};
}

std::expected<LoadOutcome, StoreError> ChatStore::load_to_change(std::string_view id) const {
  if (auto path = path_for(id)) {
    if (auto identity = FileIdentity::of(*path)) {
      if (auto mine = parsed_->take(id, *identity)) return LoadOutcome{LoadOutcome::Loaded{std::move(mine)}};
    }
  }
  return load(id);
}

std::expected<void, StoreError> ChatStore::save(const SessionRecord& record) const {
  auto path = path_for(record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  // A save outside save_kept may race another writer of this session: what
  // is kept for it can no longer be vouched for.
  carried_->forget(record.id);
  parsed_->forget(record.id);
  return jsonio::write_json_atomic_with(*path, [&](core::JsonWriter& w) { write_json(w, record, kVersion); });
}

std::expected<std::optional<FileIdentity>, StoreError> ChatStore::save_vouched(const SessionRecord& record) const {
  if (auto saved = save(record); !saved) return std::unexpected(std::move(saved.error()));
  auto path = path_for(record.id);
  if (!path) return std::nullopt;
  auto identity = FileIdentity::of(*path);
  if (identity) carried_->keep(record.id, *identity, std::make_shared<const CarryBasis>(CarryBasis::of(record)));
  return identity;
}

std::expected<void, StoreError> ChatStore::save_kept(const SessionRecord& record, SessionRecord* spent) const {
  auto identity = save_vouched(record);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return {};
  // The record just written is what a parse of this file gives back, so
  // the next reader needs no parse: the caller's own copy when it is done
  // with it, else a copy.
  std::string id = record.id;
  auto kept = spent != nullptr ? std::make_shared<SessionRecord>(std::move(*spent)) : std::make_shared<SessionRecord>(record);
  kept->version = kVersion;
  (void)parsed_->keep(id, **identity, std::move(kept));
  return {};
}

std::shared_ptr<const SessionRecord> ChatStore::vouched(std::string_view id, const fs::path& path) const {
  auto identity = FileIdentity::of(path);
  if (!identity) return nullptr;
  if (auto basis = carried_->find(id, *identity)) return {basis, &basis->side_fields()};
  return parsed_->find(id, *identity);
}

std::expected<std::optional<SessionModelSettings>, StoreError> ChatStore::settings_of(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto known = vouched(id, *path)) return known->settings;
  auto outcome = load(id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (const SessionRecord* record = outcome->view()) return record->settings;
  return std::optional<SessionModelSettings>();
}

std::expected<bool, StoreError> ChatStore::probe(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (vouched(id, *path)) return true;
  auto outcome = load(id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->view() != nullptr;
}

std::expected<void, StoreError> ChatStore::save_carrying(SessionRecord&& record) const {
  return save_carrying(record, &record);
}

std::expected<void, StoreError> ChatStore::save_carrying(SessionRecord& record) const {
  return save_carrying(record, nullptr);
}

std::expected<void, StoreError> ChatStore::save_carrying(SessionRecord& record, SessionRecord* spent) const {
  auto lock = guard(record.id);
  auto path = path_for(record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto identity = FileIdentity::of(*path)) {
    if (auto basis = carried_->find(record.id, *identity); basis && basis->carry_into(record)) {
      return save_kept(record, spent);
    }
  }
  auto outcome = load(record.id);
  if (outcome) {
    if (SessionRecord* disk = outcome->loaded()) {
      record.carry_side_fields_from(*disk);
    } else if (outcome->missing()) {
      // Deleted while its copy was being worked on: the deletion stands.
      return std::unexpected(StoreError::other(fmt::format("session {} was deleted; not saving it again", record.id)));
    } else if (const auto* newer = outcome->too_new()) {
      return std::unexpected(StoreError::other(
          fmt::format("session {} was written by a newer version of the app (format {}, this build understands {}); "
                      "not overwriting it",
                      record.id, newer->version, kVersion)));
    }
  } else if (outcome.error().is<StoreError::Corrupt>()) {
    // The damaged file may still hold what the learner cares about: keep its
    // bytes beside it before the turn's copy replaces it.
    auto bytes = core::fsio::read_file(*path);
    if (!bytes) return std::unexpected(StoreError::io(*path, bytes.error()));
    fs::path keep = *path;
    keep += fmt::format(".corrupt-{}", core::timefmt::now_unix_millis(*clock_));
    if (auto ok = core::fsio::atomic_write(keep, *bytes); !ok) return std::unexpected(StoreError::io(keep, ok.error()));
    logging::warn("veltrani_store::session", "corrupt session file kept aside before saving over it",
                  {{"chat", record.id}, {"copy", keep.string()}, {"error", outcome.error().message()}});
  } else {
    return std::unexpected(std::move(outcome.error()));
  }
  return save_kept(record, spent);
}

std::expected<void, StoreError> ChatStore::remove(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = guard(id);
  carried_->forget(id);
  parsed_->forget(id);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(StoreError::io(*path, core::IoError::last()));
  }
  return {};
}

bool ChatStore::exists(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, StoreError> ChatStore::list_ids() const {
  std::vector<std::string> ids;
  // Our own loop: the standard directory iterator ends at the first entry
  // it cannot read, which would hide every session after it.
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return ids;
    return std::unexpected(StoreError::io(dir_, core::IoError::last()));
  }
  constexpr std::string_view kExt = ".json";
  int failures = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      const std::string error = core::IoError::last().message();
      if (++failures == kListFailuresInARow) {
        logging::warn("veltrani_store::session", "the sessions folder cannot be read further; listing the sessions found so far",
                      {{"dir", dir_.string()}, {"error", error}});
        break;
      }
      logging::warn("veltrani_store::session", "skipping an entry of the sessions folder that cannot be read",
                    {{"dir", dir_.string()}, {"error", error}});
      continue;
    }
    failures = 0;
    std::string name = core::utf8::lossy(entry->d_name);
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    std::string stem = name.substr(0, name.size() - kExt.size());
    if (core::datadir::is_safe_file_id(stem)) ids.push_back(std::move(stem));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace veltrani::store
