/*
 * Walks a folder tree depth first and hands each regular file to a visitor, without following
 * links. A stack holds the folders still to be read; for each one the entries are sorted without
 * regard to case, its files are visited at once and its subfolders are pushed for later. Folders
 * are opened relative to their parent's descriptor, not by full path, so renaming a folder higher
 * up does not lead the walk astray. A visited file can be opened through its folder during the
 * visit, or later from the start folder by its raw path.
 */
#include "tools/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <memory>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <linux/openat2.h>

#include "core/beneath.h"
#include "core/utf8.h"

namespace veltrani::tools {

std::expected<core::UniqueFd, core::IoError> WalkedFile::open() const {
  // The folder's descriptor is borrowed, so it must still be open. The entry may have changed
  // since it was listed: O_NOFOLLOW refuses a link put in its place, and O_NONBLOCK keeps a named
  // pipe from blocking the open.
  int fd = ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(core::IoError::last());
  return core::UniqueFd(fd);
}

std::expected<core::UniqueFd, core::IoError> open_walked(const core::UniqueFd& start_dir,
                                                         const std::string& raw_relative) {
  // Needs the raw path, as the readable one may have had invalid bytes replaced and then names no
  // file. No part of the path may be a link.
  return core::open_beneath(start_dir.get(), raw_relative, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::string sort_key(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string lossy = core::utf8::lossy(name);
  auto lower = icu::UnicodeString::fromUTF8(icu::StringPiece(lossy.data(), static_cast<int32_t>(lossy.size())));
  // The root locale keeps the order the same whatever the user's language.
  lower.toLower(icu::Locale::getRoot());
  std::string out;
  lower.toUTF8String(out);
  return out;
}

namespace {

struct Pending {
  // Shared by all pending subfolders of one folder, so its descriptor closes when the last of them
  // is done.
  std::shared_ptr<core::UniqueFd> parent;  // null: the start folder itself
  std::string name;
  std::string relative;
  std::string raw_relative;
};

struct Entry {
  std::string name;
  std::string key;
  unsigned char type;
};

bool skipped_folder(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "Library" || name == ".Trash";
}

// The entries of an open folder, or none when it cannot be read.
std::vector<Entry> read_entries(int fd) {
  std::vector<Entry> out;
  // closedir closes the descriptor it was given, so it gets a copy and the caller's stays usable.
  int copy = ::dup(fd);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  while (dirent* d = ::readdir(dir)) {
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::string(name), sort_key(name), d->d_type});
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return out;
}

}  // namespace

WalkOutcome walk_files(const core::UniqueFd& start_dir, const rt::CancellationToken& cancel,
                       rt::Clock::time_point deadline, const WalkVisitor& visit) {
  auto interrupted = [&]() -> std::optional<WalkOutcome> {
    if (cancel.is_cancelled()) return WalkOutcome::Cancelled;
    if (rt::Clock::now() >= deadline) return WalkOutcome::TimedOut;
    return std::nullopt;
  };

  std::vector<Pending> stack;
  stack.push_back(Pending{nullptr, ".", "", ""});
  std::vector<Pending> folders;
  std::string relative;
  std::string raw_relative;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (auto stop = interrupted()) return *stop;

    int parent = item.parent ? item.parent->get() : start_dir.get();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (item.parent ? O_NOFOLLOW : 0);
    int raw = ::openat(parent, item.name.c_str(), flags);
    if (raw < 0) continue;
    auto dir = std::make_shared<core::UniqueFd>(raw);

    folders.clear();
    for (const Entry& e : read_entries(raw)) {
      if (auto stop = interrupted()) return *stop;
      unsigned char type = e.type;
      // Some file systems do not report the type, so it is asked for, without following a link.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(raw, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type != DT_REG && type != DT_DIR) continue;
      relative = item.relative;
      if (!relative.empty()) relative += '/';
      relative += core::utf8::lossy(e.name);
      raw_relative = item.raw_relative;
      if (!raw_relative.empty()) raw_relative += '/';
      raw_relative += e.name;
      if (type == DT_REG) {
        if (!visit(WalkedFile{raw, e.name, relative, raw_relative})) return WalkOutcome::Stopped;
      } else if (!skipped_folder(e.name)) {
        folders.push_back(Pending{dir, e.name, relative, raw_relative});
      }
    }
    // Pushed in reverse so that the first name is popped first, and its whole subtree is done
    // before the next.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
  }
  return WalkOutcome::Finished;
}

}  // namespace veltrani::tools
