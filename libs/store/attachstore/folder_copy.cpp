// Copying a folder given by path. The walk holds a descriptor of each
// folder it visits and opens every entry relative to it without following
// links, so a link swapped in during the walk cannot lead it outside the
// attached folder; a link is followed only after the kernel has shown that
// its target is a regular file inside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/beneath.h"
#include "core/utf8.h"
#include "store/attachstore/batch.h"
#include "store/attachstore/names.h"

namespace veltrani::store::attachstore {
namespace fs = std::filesystem;

namespace {

struct Listed {
  std::string name;  // as found on the disk
  std::string key;
};

// The folder's entries in listing order; none when it cannot be listed.
// An entry the listing cannot read ends it.
std::optional<std::vector<Listed>> list_folder(int dir_fd) {
  if (dir_fd < 0) return std::nullopt;
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<Listed> out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Listed{std::string(name), lower_key(name)});
  }
  ::closedir(dir);
  return out;
}

// The target of the link `name` in `dir_fd`, opened for reading, when it is
// a regular file inside the folder copy's root.
std::optional<core::UniqueFd> open_link_target(int dir_fd, const std::string& name, const FolderCopy& copy,
                                               struct stat& st) {
  core::UniqueFd target(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!target || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto canonical = core::fd_path(target.get());
  if (!canonical) return std::nullopt;
  const std::string& root = copy.root.native();
  const std::string& path = canonical->native();
  std::string_view relative;
  if (root == "/") {
    relative = std::string_view(path).substr(1);
  } else if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
    relative = std::string_view(path).substr(root.size() + 1);
  } else {
    return std::nullopt;
  }
  // Opened again beneath the root with no link on the way, and checked to
  // be the same file, so that what is read is what was checked.
  auto file = core::open_beneath(copy.root_fd.get(), std::string(relative), O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  struct stat again;
  if (!file || ::fstat(file->get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return std::nullopt;
  }
  return std::move(*file);
}

}  // namespace

void Batch::copy_dir(int source_fd, const fs::path& destination, const std::string& relative, FolderCopy& copy) {
  auto entries = list_folder(source_fd);
  if (!entries) {
    copy.skip(relative, SkipReason::Unreadable);
    return;
  }
  std::stable_sort(entries->begin(), entries->end(), [](const Listed& a, const Listed& b) { return a.key < b.key; });
  for (const Listed& e : *entries) {
    if (stopped_) return;
    entries_seen_ += 1;
    if (!core::utf8::is_valid(e.name)) {
      copy.skip(relative + "/" + core::utf8::lossy(e.name), SkipReason::Unreadable);
      continue;
    }
    std::string child = relative + "/" + e.name;
    if (entries_seen_ > kMaxEntries) {
      admission_.cap_hit = true;
      stopped_ = true;
      copy.skip(std::move(child), SkipReason::Cap);
      return;
    }
    if (admission_.cap_hit && copy.skipped.size() >= kMaxSkipped) return;
    copy_entry(source_fd, e.name, destination, child, copy);
  }
}

void Batch::copy_entry(int dir_fd, const std::string& name, const fs::path& destination, const std::string& child,
                       FolderCopy& copy) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    copy.skip(child, SkipReason::Unreadable);
    return;
  }
  if (is_junk_name(name)) {
    copy.skip(child, SkipReason::Junk);
    return;
  }
  if (name.front() == '.') {
    copy.skip(child, SkipReason::Hidden);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = open_link_target(dir_fd, name, copy, st);
    if (!target) {
      copy.skip(child, SkipReason::Unreadable);
      return;
    }
    copy_member(target->get(), static_cast<std::uint64_t>(st.st_size), destination / name, child, copy);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const fs::path sub = destination / name;
    if (::mkdir(sub.c_str(), 0700) != 0) {
      copy.skip(child, SkipReason::Unreadable);
      return;
    }
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    copy_dir(fd.get(), sub, child, copy);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // A file swapped for a link or a pipe after the look above is refused here.
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (fd && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) fd.reset();
    copy_member(fd.get(), static_cast<std::uint64_t>(st.st_size), destination / name, child, copy);
    return;
  }
  copy.skip(child, SkipReason::Unreadable);
}

void Batch::copy_member(int source_fd, std::uint64_t size, const fs::path& destination, const std::string& child,
                        FolderCopy& copy) {
  if (auto refused = admission_.admit(size)) {
    copy.skip(child, *refused);
    return;
  }
  if (source_fd < 0) {
    copy.skip(child, SkipReason::Unreadable);
    return;
  }
  auto copied = copy_unflushed(source_fd, destination, admission_.caps.max_file_bytes);
  if (!copied) {
    ::unlink(destination.c_str());
    copy.skip(child, copied.error().kind == CopyError::Kind::TooLarge ? SkipReason::TooLarge : SkipReason::Unreadable);
    return;
  }
  const std::uint64_t size_copied = copied->copied.size;
  if (auto refused = admission_.readmit(size_copied)) {
    copied->file.reset();
    ::unlink(destination.c_str());
    copy.skip(child, *refused);
    return;
  }
  copy.total += size_copied;
  admission_.accept(size_copied);
  copy.flusher.add(std::move(copied->file), copy.files.size());
  copy.files.push_back(MemberFile{child, size_copied, std::move(copied->copied.digest)});
  copy.copies.push_back(destination);
}

void Batch::settle_flushes(FolderCopy& copy) {
  auto failed = copy.flusher.wait();
  if (failed.empty()) return;
  // Later members first, so that the earlier indices stay true.
  std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> unreadable;
  for (const auto& [index, error] : failed) {
    const MemberFile& f = copy.files[index];
    ::unlink(copy.copies[index].c_str());
    copy.total -= f.size;
    admission_.total_bytes -= f.size;
    admission_.file_count -= 1;
    unreadable.push_back(f.path);
    copy.files.erase(copy.files.begin() + static_cast<std::ptrdiff_t>(index));
    copy.copies.erase(copy.copies.begin() + static_cast<std::ptrdiff_t>(index));
  }
  for (auto it = unreadable.rbegin(); it != unreadable.rend(); ++it) copy.skip(std::move(*it), SkipReason::Unreadable);
}

}  // namespace veltrani::store::attachstore
