/*
 * Unpacks a gzip-compressed tar into a staging folder beside the installation, checks it and swaps
 * it in by rename. install_tree drives the work: it tests the target folder, has unpack_tar_gz
 * write beneath an open descriptor of the staging folder, looks for the program and the marker,
 * flushes to disk and only then renames. Until that rename a refusal touches nothing but the
 * staging folder, which is deleted. The replaced tree stays under a hidden name until
 * remove_old_trees is called, and both functions build those names with hidden_name, so they must
 * agree on it.
 */
#include "platform/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrani::updater {

namespace {

UpdaterError refusal(std::string text) { return UpdaterError{UpdaterError::Kind::Install, std::move(text)}; }

// Sole owner of a descriptor, with -1 for none; it can be moved but not copied, so no descriptor
// is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, whose destructor closes it. In
  // open_folders that closes each outer folder at the end of the loop's turn.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The member's path as components, with "." and empty ones dropped;
// nothing for a path that must not be unpacked.
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  // "a//./b/" gives {"a", "b"}. "a/../b" gives nothing, although it would end inside the tree.
  // "./" gives an empty list rather than nothing, and callers have to treat the two differently.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!path.empty()) {
    auto end = path.find('/');
    std::string_view part = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// True when a link at depth `depth` (the number of folders above it inside
// the tree) whose target is `target` stays inside the tree.
bool link_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Signed, because the test below needs a value that can drop under zero; an unsigned one would
  // wrap round to a huge level.
  long level = static_cast<long>(depth);
  while (!target.empty()) {
    auto end = target.find('/');
    std::string_view part = target.substr(0, end);
    target.remove_prefix(end == std::string_view::npos ? target.size() : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at every step, not just at the end. From depth 1, "../../x" goes 1, 0, -1 and is
      // refused, although its last component would bring the level back to 0. From depth 2 the
      // same target goes 1, 0, 1 and passes.
      if (--level < 0) return false;
    } else {
      ++level;
    }
  }
  return true;
}

// Opens (making it when missing) each folder of `parts` beneath `root`, one
// component at a time and never through a link.
std::expected<Fd, UpdaterError> open_folders(int root, const std::vector<std::string>& parts, std::size_t count,
                                             std::string_view member) {
  // A duplicate, so that the result can be closed on its own while the caller's `root` stays open.
  // With a count of 0 this duplicate is the answer.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is no error yet: the open below decides whether it is a real folder.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(refusal("cannot make the folder of " + std::string(member) + ": " + std::strerror(errno)));
    }
    // O_NOFOLLOW with O_DIRECTORY fails on a link or a file. After a member "a" that is a link, a
    // member "a/x" is therefore refused instead of being written wherever the link points.
    Fd next(::openat(current.get(), parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
    if (next.get() < 0) {
      return std::unexpected(refusal("the package leads a member through a link or a file: " + std::string(member)));
    }
    current = std::move(next);
  }
  return current;
}

// Copies the current member's data to `fd` block by block. `total` runs on across all members of
// the package, so the limit holds for their sum and not for each one.
std::expected<void, UpdaterError> write_member(archive* a, int fd, std::uint64_t& total, const UnpackLimits& limits,
                                               std::string_view member) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes are negative and fall with severity, so warnings pass and only worse
    // results end the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(refusal("the package is damaged: " + std::string(archive_error_string(a) ? archive_error_string(a) : "unreadable")));
    if (offset < 0) return std::unexpected(refusal("the package is damaged"));
    total += size;
    // Tested before the block is written, so the bytes past the limit never reach the disk.
    if (total > limits.max_total) return std::unexpected(refusal("the package unpacks to more than the limit"));
    const char* p = static_cast<const char*>(block);
    std::size_t left = size;
    // Blocks carry their own offset because a sparse member skips its gaps; writing at that
    // position leaves the gaps as holes that read as zeros.
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      ssize_t n = ::pwrite(fd, p, left, at);
      if (n < 0) {
        // An interrupted write is repeated with nothing advanced, while a short one moves the
        // pointer, the count and the offset on together.
        if (errno == EINTR) continue;
        return std::unexpected(refusal("cannot write " + std::string(member) + ": " + std::strerror(errno)));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      at += n;
    }
  }
}

}  // namespace

// Takes the members in archive order and stops at the first refusal. The path, hard link and
// declared size are judged before anything is made on disk for that member. libarchive reads
// `package` in place, so its bytes must stay valid throughout the call.
std::expected<void, UpdaterError> unpack_tar_gz(std::string_view package, int dirfd, UnpackLimits limits) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(refusal("cannot read the package"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(refusal("the package is not a gzip-compressed tar"));
  }
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(refusal(std::string("the package is not a readable gzip-compressed tar: ") + (why ? why : "")));
    }
    // An archive that is only gzip (no tar inside) reads as one raw member.
    if (archive_format(a.get()) == ARCHIVE_FORMAT_RAW || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(refusal("the package is not a gzip-compressed tar"));
    }
    // Counts every header, folders and the top "./" included, so a package of empty members is
    // bounded too.
    if (++entries > limits.max_entries) return std::unexpected(refusal("the package holds too many members"));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components_of(name);
    if (!parts) return std::unexpected(refusal("the package holds an unsafe path: " + name));
    // A hard link shows in its own field and not in the file type, so it has to be caught before
    // the cases by type.
    if (archive_entry_hardlink(entry)) return std::unexpected(refusal("the package holds a hard link: " + name));
    const mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the tree's own top, "./"
      return std::unexpected(refusal("the package holds an unsafe path: " + name));
    }
    // Refuses early on the declared size; write_member still counts the real bytes. With a limit
    // of 1000 and 900 already written, a member of 200 exceeds the 100 left. The std::min keeps
    // the unsigned subtraction from wrapping.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_total - std::min(total, limits.max_total)) {
      return std::unexpected(refusal("the package unpacks to more than the limit: " + name));
    }
    // For "bin/tool" this opens "bin" and leaves "tool" as the leaf. Everything below works
    // relative to this descriptor, so the path is not resolved again.
    auto parent = open_folders(dirfd, *parts, parts->size() - 1, name);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts->back();
    // 04775 becomes 0755 and 0664 becomes 0644. Only regular files use this value; folders are
    // made with 0755.
    const mode_t mode = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      if (::mkdirat(parent->get(), leaf.c_str(), 0755) != 0) {
        struct stat st{};
        // A folder may already exist, named twice or made by open_folders for an earlier member
        // beneath it. A link or file of that name is refused, which is why the lookup does not
        // follow links.
        if (errno != EEXIST || ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return std::unexpected(refusal("cannot make the folder " + name));
        }
      }
    } else if (type == AE_IFREG) {
      // O_EXCL makes a second member of the same name fail rather than overwrite the first. Until
      // the contents are complete only the owner has access.
      Fd out(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) {
        return std::unexpected(refusal("cannot write " + name + (errno == EEXIST ? ": named twice" : "")));
      }
      if (auto written = write_member(a.get(), out.get(), total, limits, name); !written) {
        return std::unexpected(written.error());
      }
      // A sparse member can end in a gap for which no block arrives; setting the declared length
      // restores that tail.
      if (archive_entry_size_is_set(entry) && ::ftruncate(out.get(), archive_entry_size(entry)) != 0) {
        return std::unexpected(refusal("cannot write " + name));
      }
      // Set on the open descriptor after writing, so the process's umask does not take bits away
      // as it would at creation.
      if (::fchmod(out.get(), mode) != 0) return std::unexpected(refusal("cannot set the mode of " + name));
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The depth leaves out the link's own name: "lib/a/link" has depth 2, so its target may
      // climb two folders at most.
      if (!target || !link_stays_inside(parts->size() - 1, target)) {
        return std::unexpected(refusal("the package holds a link that leads out of the tree: " + name));
      }
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) {
        return std::unexpected(refusal("cannot make the link " + name + (errno == EEXIST ? ": named twice" : "")));
      }
    } else {
      return std::unexpected(refusal("the package holds a device, fifo or socket: " + name));
    }
  }
  return {};
}

namespace {

// For "/opt/app" and "old" this gives ".app.old-". The closing dash is part of the prefix that
// remove_old_trees matches, so ".app.older" is not taken for a leftover.
std::string hidden_name(const std::filesystem::path& root, std::string_view what) {
  return "." + root.filename().string() + "." + std::string(what) + "-";
}

// Does not follow a link in the last component, so a program that is itself a symbolic link does
// not count. Of the execute bits only the owner's is looked at.
bool regular_executable(int dirfd, const std::filesystem::path& relative) {
  struct stat st{};
  if (::fstatat(dirfd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

std::expected<std::filesystem::path, UpdaterError> install_tree(std::string_view package,
                                                                const std::filesystem::path& root_in,
                                                                const std::filesystem::path& program,
                                                                UnpackLimits limits) {
  std::filesystem::path root = root_in;
  while (root.has_relative_path() && root.filename().empty()) root = root.parent_path();  // "a/b/" → "a/b"
  // "/" is refused as well: it has no parent in which a staging folder could stand beside it.
  if (!root.is_absolute() || !root.has_relative_path()) {
    return std::unexpected(refusal("the installation folder is not an absolute path below /"));
  }
  // "." passes as a relative path but leaves no components, hence the second test.
  if (program.empty() || program.is_absolute() || !components_of(program.string()) ||
      components_of(program.string())->empty()) {
    return std::unexpected(refusal("the program's path inside the installation is not relative"));
  }
  const std::filesystem::path parent = root.parent_path();
  struct stat st{};
  // lstat, so a root that is a symbolic link is refused; the rename would replace the link and not
  // the tree behind it.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(refusal("the installation folder " + root.string() + " is not a folder"));
  }
  if (::faccessat(AT_FDCWD, (root / kInstallMarker).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(refusal("the installation folder " + root.string() + " was not installed from a package"));
  }
  // The parent counts too, because making the staging folder and renaming change its entries.
  // AT_EACCESS asks for the effective user, the one those calls run as.
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, parent.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(refusal("the installation folder " + root.string() + " is not writable"));
  }
  // Beside the root, because rename cannot cross file systems. mkdtemp fills in the X's within
  // this string, so it must be a writable buffer.
  std::string staging_template = (parent / (hidden_name(root, "staging") + "XXXXXX")).string();
  if (!::mkdtemp(staging_template.data())) {
    return std::unexpected(refusal("the installation folder " + root.string() + " is not writable: " + std::strerror(errno)));
  }
  const std::filesystem::path staging = staging_template;
  // Drops the staging folder and passes the first error on; a failure to delete is swallowed so
  // that it cannot hide the cause.
  auto discard = [&](UpdaterError error) -> std::expected<std::filesystem::path, UpdaterError> {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    return std::unexpected(std::move(error));
  };
  Fd staged(::open(staging.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
  if (staged.get() < 0) return discard(refusal("cannot open the staging folder"));
  if (auto unpacked = unpack_tar_gz(package, staged.get(), limits); !unpacked) return discard(unpacked.error());
  if (!regular_executable(staged.get(), program)) {
    return discard(refusal("the package holds no program at " + program.string()));
  }
  if (::faccessat(staged.get(), std::string(kInstallMarker).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return discard(refusal("the package holds no installation marker"));
  }
  // The new tree is on disk before it becomes the installation.
  if (::syncfs(staged.get()) != 0) return discard(refusal("cannot write the staging folder to disk"));

  // The random ending is reused: ".app.staging-a1B2c3" gives "a1B2c3", and the old tree becomes
  // ".app.old-a1B2c3".
  const std::string suffix = staging.filename().string().substr(hidden_name(root, "staging").size());
  const std::filesystem::path old = parent / (hidden_name(root, "old") + suffix);
  // RENAME_EXCHANGE swaps the two names in one step, so `root` is never absent in between.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    // The staging name now holds the old tree.
    if (::rename(staging.c_str(), old.c_str()) != 0) {
      // Harmless: the next start removes it under its staging name.
    }
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    // A file system without exchange: two renames, undone when the second
    // fails.
    if (::rename(root.c_str(), old.c_str()) != 0) return discard(refusal("cannot move the installation aside"));
    if (::rename(staging.c_str(), root.c_str()) != 0) {
      ::rename(old.c_str(), root.c_str());
      return discard(refusal("cannot move the new tree into place"));
    }
  } else {
    return discard(refusal(std::string("cannot swap the new tree in: ") + std::strerror(errno)));
  }
  // Flushes the parent's entries so that the renames themselves outlast a power loss. A failure is
  // not reported, since the new tree is already in place.
  Fd folder(::open(parent.c_str(), O_DIRECTORY | O_CLOEXEC | O_RDONLY));
  if (folder.get() >= 0) ::fsync(folder.get());
  return root / program;
}

// Must not run while install_tree works on the same root: a staging folder in use has the same
// prefix as an abandoned one.
void remove_old_trees(const std::filesystem::path& root_in) {
  std::filesystem::path root = root_in;
  while (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  if (!root.has_relative_path()) return;
  const std::string old = hidden_name(root, "old");
  const std::string staging = hidden_name(root, "staging");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(old) || name.starts_with(staging)) {
      // Kept apart from `ec`, which ends the loop, so one tree that cannot be removed does not
      // stop the others from being tried.
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace veltrani::updater
