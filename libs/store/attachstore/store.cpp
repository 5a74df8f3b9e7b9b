/*
 * Lays out, lists, resolves and deletes attachment copies on disk. begin clears and creates
 * staging folders and gives the new batch its destination; files and resolve later read what a
 * stored record points to, and the sweep and remove methods delete it. Ids and stored paths are
 * tested before they are joined to the root, because after the join a ".." would reach other
 * folders. The lock table is the only state that changes after construction, and its mutex guards
 * the table alone, not the disk.
 */
#include "store/attachstore/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/beneath.h"
#include "core/fsio.h"
#include "core/ids.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/attachstore/names.h"

namespace veltrani::store::attachstore {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "veltrani_store::attachstore";
// Under RESOLVE_BENEATH the kernel fails with EXDEV when a step would leave the starting folder,
// and refusal relies on that code to tell an escape from a missing file.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The names in a folder, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // Without this test walk_stored would descend into "." again and again, and sweep_orphans
    // would take ".." for a copy to delete.
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// A refused step of a resolution: one that left the folder is Outside when
// the lexical path leads to something, and NotFound when it leads nowhere
// (a dangling link), as every other failure is.
ResolveError refusal(const core::IoError& error, const fs::path& lexical) {
  if (error.code != EXDEV) return ResolveError::NotFound;
  // Follows the links without the beneath limit, only to learn whether the target exists. The null
  // buffer makes realpath allocate the result, hence the free.
  char* real = ::realpath(lexical.c_str(), nullptr);
  if (real == nullptr) return ResolveError::NotFound;
  ::free(real);
  return ResolveError::Outside;
}

}  // namespace

void walk_stored(const fs::path& folder, std::string_view prefix, std::vector<StoredFile>& out) {
  auto names = list_names(folder);
  if (!names) return;
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names->size());
  // The key is ready before the name is moved from: std::move is only a cast, and the move happens
  // inside emplace_back after both arguments are evaluated.
  for (auto& n : *names) keyed.emplace_back(lower_key(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, name] : keyed) {
    // The reported path is made valid UTF-8, while the disk path below keeps the raw bytes,
    // without which a name with invalid bytes could not be opened.
    std::string relative = core::utf8::lossy(name);
    if (!prefix.empty()) relative = std::string(prefix) + "/" + relative;
    const fs::path path = folder / name;
    struct stat st;
    // lstat reports a link as a link, so it matches neither branch; a link to a parent folder
    // therefore cannot make the walk loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(StoredFile{{}, std::move(relative), path});
    } else if (S_ISDIR(st.st_mode)) {
      // The member path so far becomes the prefix one level down: "a" turns "z.txt" into
      // "a/z.txt".
      walk_stored(path, relative, out);
    }
  }
}

AttachmentStore::AttachmentStore(const core::DataDir& data, core::RandomSource& random, const core::Clock& clock)
    : root_(data.attachments_dir()), random_(&random), clock_(&clock) {}

std::shared_ptr<std::mutex> AttachmentStore::session_lock(std::string_view session) {
  std::lock_guard guard(locks_mutex_);
  auto it = locks_.find(session);
  // Lookup and insertion happen under one guard, so two threads asking for the same new session
  // get the same mutex.
  if (it == locks_.end()) it = locks_.emplace(std::string(session), std::make_shared<std::mutex>()).first;
  return it->second;
}

std::expected<Batch, StoreError> AttachmentStore::begin(std::string_view session, AttachCaps caps) {
  if (!core::datadir::is_safe_file_id(session)) return std::unexpected(StoreError::unsafe_id(std::string(session)));
  const fs::path staging = staging_dir();
  if (auto made = core::fsio::create_dir_all(staging, 0700); !made) {
    return std::unexpected(StoreError::io(staging, made.error()));
  }
  // Only this session's batch folders ("{session}-stg_..."): a session whose
  // id merely begins with this one keeps its running batch.
  const std::string leftover = std::string(session) + "-stg_";
  // A second begin for a session deletes the first batch's folder even while that Batch object
  // lives. A staging folder that cannot be listed, or a leftover that cannot be deleted, does not
  // stop the new batch.
  for (const auto& name : list_names(staging).value_or(std::vector<std::string>{})) {
    if (core::utf8::lossy(name).starts_with(leftover)) {
      std::error_code ec;
      fs::remove_all(staging / name, ec);
    }
  }
  // The "stg" given here must agree with the "-stg_" searched for above, or leftovers would no
  // longer be found.
  auto id = core::ids::mint_id("stg", *random_, *clock_);
  if (!id) return std::unexpected(StoreError::other(id.error().message()));
  const fs::path batch_dir = staging / (std::string(session) + "-" + *id);
  if (auto made = core::fsio::create_dir_all(batch_dir, 0700); !made) {
    return std::unexpected(StoreError::io(batch_dir, made.error()));
  }
  // The session folder is only named here, not created.
  return Batch(batch_dir, root_ / std::string(session), caps, *random_, *clock_);
}

std::vector<StoredFile> AttachmentStore::files(std::string_view session, const Attachment& attachment) const {
  std::vector<StoredFile> out;
  auto relative = safe_relative(attachment.path);
  if (!core::datadir::is_safe_file_id(session) || !relative) return out;
  const fs::path target = root_ / std::string(session) / *relative;
  if (attachment.kind == AttachmentKind::Folder) {
    walk_stored(target, "", out);
    // walk_stored leaves display_path empty, so it is filled in afterwards: "Proj" and "a/z.txt"
    // give "Proj/a/z.txt".
    for (auto& f : out) f.display_path = attachment.name + "/" + f.member_path;
    return out;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(StoredFile{attachment.name, {}, target});
  return out;
}

std::expected<fs::path, ResolveError> AttachmentStore::resolve(std::string_view session, const Attachment& attachment,
                                                               std::optional<std::string_view> member) const {
  auto base = safe_relative(attachment.path);
  if (!base) return std::unexpected(ResolveError::NotFound);
  if (!core::datadir::is_safe_file_id(session)) return std::unexpected(ResolveError::NotFound);
  std::optional<fs::path> inner;
  if (member) {
    // An unusable member is Outside, while an unusable stored path or session id above is
    // NotFound.
    if (attachment.kind == AttachmentKind::File) return std::unexpected(ResolveError::Outside);
    inner = safe_relative(*member);
    if (!inner) return std::unexpected(ResolveError::Outside);
  }

  const fs::path session_dir = root_ / std::string(session);
  core::UniqueFd session_fd(::open(session_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!session_fd) return std::unexpected(ResolveError::NotFound);
  auto base_fd = core::open_beneath(session_fd.get(), base->native(), O_PATH, kBeneath);
  if (!base_fd) return std::unexpected(refusal(base_fd.error(), session_dir / *base));
  core::UniqueFd target = std::move(*base_fd);
  if (inner) {
    // The member is looked up beneath the attachment's own handle, not the session's, so a link to
    // a sibling copy such as "../../att_2/other.txt" is refused although it stays within the
    // session.
    auto member_fd = core::open_beneath(target.get(), inner->native(), O_PATH, kBeneath);
    if (!member_fd) return std::unexpected(refusal(member_fd.error(), session_dir / *base / *inner));
    target = std::move(*member_fd);
  }
  // The path comes from the open handle, so links inside the folder are already resolved in it.
  auto canonical = core::fd_path(target.get());
  if (!canonical) return std::unexpected(ResolveError::NotFound);
  return std::move(*canonical);
}

void AttachmentStore::sweep_orphans(std::string_view session, const std::unordered_set<std::string>& keep) const {
  if (!core::datadir::is_safe_file_id(session)) return;
  const fs::path session_dir = root_ / std::string(session);
  auto names = list_names(session_dir);
  if (!names) return;
  for (const auto& name : *names) {
    // The keep set is compared with the readable name, but the deletion uses the raw one. An empty
    // keep set deletes every copy.
    std::string storage = core::utf8::lossy(name);
    if (keep.contains(storage)) continue;
    logging::warn(kLogTarget, "removing an unreferenced attachment copy", {{"chat", session}, {"storage", storage}});
    std::error_code ec;
    fs::remove_all(session_dir / name, ec);
  }
}

std::expected<void, StoreError> AttachmentStore::remove_storage(std::string_view session,
                                                                std::string_view storage) const {
  // The storage id is tested first, which decides the error reported when both ids are bad.
  if (!core::datadir::is_safe_file_id(storage)) return std::unexpected(StoreError::unsafe_id(std::string(storage)));
  if (!core::datadir::is_safe_file_id(session)) return std::unexpected(StoreError::unsafe_id(std::string(session)));
  const fs::path path = root_ / std::string(session) / std::string(storage);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(StoreError::io(path, core::IoError::from_errno(ec.value())));
  return {};
}

std::expected<void, StoreError> AttachmentStore::remove_session(std::string_view session) const {
  // Must precede the join: with ".." the path would be the parent of the root.
  if (!core::datadir::is_safe_file_id(session)) return std::unexpected(StoreError::unsafe_id(std::string(session)));
  const fs::path path = root_ / std::string(session);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(StoreError::io(path, core::IoError::from_errno(ec.value())));
  return {};
}

}  // namespace veltrani::store::attachstore
