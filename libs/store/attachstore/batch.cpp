/*
 * Collects files and folders in a private batch folder, then moves them into a session's folder in
 * one commit. add_path checks a path and passes it to add_file or add_folder; each copies into a
 * subfolder named by a fresh id and appends a Staged entry. commit turns those entries into
 * attachment records, reusing stored content where it matches. The admission totals run across the
 * batch, and whatever is left in the batch folder is removed when the commit ends or the batch is
 * destroyed.
 */
#include "store/attachstore/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/ids.h"
#include "core/utf8.h"
#include "store/attachstore/mime.h"
#include "store/attachstore/names.h"

namespace veltrani::store::attachstore {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kDirMode = 0700;

// A wrapped sum would slip under a cap: the maximum minus 1, plus 5, would wrap to 3. Here it
// stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Errors are dropped, because this also runs from the destructor, where nobody could receive them.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The last component of an absolute path as the system reads it ("/a/b/"
// and "/a/b/." end in "b"); none for "/" or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  // For "/a/b/." the parts are "", "a", "b" and ".", so `last` ends as "b". With no further slash
  // `end` is the path's size, and the next `pos` lies past it and ends the loop.
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string cannot_read(const core::IoError& e) { return "cannot read it: " + e.message(); }

}  // namespace

void FolderCopy::skip(std::string path, SkipReason reason) {
  // Past kMaxSkipped entries are dropped, so a full list must not be read as the number of files
  // left out.
  if (skipped.size() < kMaxSkipped) skipped.push_back(Skipped{std::move(path), reason});
}

// The result depends on the order of `files`, so equal folders match only when listed in the same
// order. A NUL cannot occur in a file name and so marks where the path ends: path "a" with size 12
// and path "a1" with size 2 hash differently.
std::string folder_hash(std::string_view name, std::span<const MemberFile> files) {
  Sha256 sha;
  sha.update(name);
  std::string line;
  for (const auto& f : files) {
    line.clear();
    line += '\n';
    line += f.path;
    line += '\0';
    line += fmt::format("{}", f.size);
    line += '\0';
    line += f.digest;
    sha.update(line);
  }
  return "sha256:" + sha.hex();
}

Batch::Batch(fs::path batch_dir, fs::path session_dir, AttachCaps caps, core::RandomSource& random,
             const core::Clock& clock)
    : batch_dir_(std::move(batch_dir)),
      session_dir_(std::move(session_dir)),
      admission_(caps),
      random_(&random),
      clock_(&clock) {}

// The source must end with an empty batch_dir_, the sign to discard that it owns nothing;
// otherwise its destructor would delete the folder the new batch now uses. A moved-from path need
// not be empty and a moved-from optional stays engaged, hence the exchanges.
Batch::Batch(Batch&& other) noexcept
    : batch_dir_(std::exchange(other.batch_dir_, {})),
      session_dir_(std::move(other.session_dir_)),
      admission_(other.admission_),
      random_(other.random_),
      clock_(other.clock_),
      staged_(std::move(other.staged_)),
      skipped_(std::move(other.skipped_)),
      folder_uploads_(std::move(other.folder_uploads_)),
      upload_(std::exchange(other.upload_, std::nullopt)),
      part_flusher_(std::move(other.part_flusher_)),
      flushed_parts_(std::move(other.flushed_parts_)),
      entries_seen_(other.entries_seen_),
      stopped_(other.stopped_) {}

Batch::~Batch() { discard(); }

// May run more than once: the path is emptied as the folder is removed, so the destructor's call
// after a commit finds nothing to do.
void Batch::discard() {
  // The files still open go first.
  upload_.reset();
  part_flusher_.reset();
  if (!batch_dir_.empty()) remove_tree(std::exchange(batch_dir_, {}));
}

std::expected<std::string, StoreError> Batch::new_id() {
  auto id = core::ids::mint_id("att", *random_, *clock_);
  if (!id) return std::unexpected(StoreError::other(id.error().message()));
  return std::move(*id);
}

// Checks a size without counting it. The per-file limit comes first, so an oversized file does not
// set cap_hit. Once set, cap_hit refuses all later files: with 90 of 100 bytes used, a 20-byte
// file is refused, and then so is a 5-byte one that would have fitted.
std::optional<SkipReason> Admission::admit(std::uint64_t n) {
  if (n > caps.max_file_bytes) return SkipReason::TooLarge;
  if (cap_hit) return SkipReason::Cap;
  if (file_count + 1 > caps.max_action_files || saturating_add(total_bytes, n) > caps.max_action_bytes) {
    cap_hit = true;
    return SkipReason::Cap;
  }
  return std::nullopt;
}

// Checks again with the bytes really copied, since the source may have grown after its size was
// read. The file count needs no second look: nothing was accepted in between.
std::optional<SkipReason> Admission::readmit(std::uint64_t copied) {
  if (copied > caps.max_file_bytes) return SkipReason::TooLarge;
  if (saturating_add(total_bytes, copied) > caps.max_action_bytes) {
    cap_hit = true;
    return SkipReason::Cap;
  }
  return std::nullopt;
}

// Called only once a copy is kept, so refused files use up none of the allowance.
void Admission::accept(std::uint64_t n) {
  total_bytes = saturating_add(total_bytes, n);
  file_count += 1;
}

std::expected<void, std::string> Batch::add_path(std::string_view path) {
  // The empty check must come first, as front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("not an absolute path"));
  // The system call would read a NUL as the end of the path.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(cannot_read(core::IoError::from_errno(EINVAL)));
  }
  const fs::path source{std::string(path)};
  struct stat st;
  // stat follows links, so a link is staged as what it points at, but under the name given in the
  // path.
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(cannot_read(core::IoError::last()));
  auto last = last_component(path);
  if (S_ISREG(st.st_mode)) {
    return add_file(source, sanitize_name(last.value_or("")), static_cast<std::uint64_t>(st.st_size));
  }
  // "/" and paths ending in ".." have no usable last component, so such a folder is called
  // "folder".
  if (S_ISDIR(st.st_mode)) return add_folder(source, last ? sanitize_name(*last) : std::string("folder"));
  return std::unexpected(std::string("not a regular file or folder"));
}

std::expected<void, std::string> Batch::add_file(const fs::path& source, std::string name, std::uint64_t size) {
  // A refusal is not an error: the file is listed in skipped_ and the call succeeds. The error
  // string is kept for files that could not be read or stored.
  if (auto refused = admission_.admit(size)) {
    skipped_.push_back(Skipped{std::move(name), *refused});
    return {};
  }
  auto id = new_id();
  if (!id) return std::unexpected(id.error().message());
  const fs::path dir = batch_dir_ / *id;
  if (auto made = core::fsio::create_dir_all(dir, kDirMode); !made) {
    return std::unexpected(StoreError::io(dir, made.error()).message());
  }
  // The limit is passed to the copy itself, because `size` was read earlier and may no longer be
  // true. From here on only the copied size counts.
  auto copied = copy_hashed(source, dir / name, admission_.caps.max_file_bytes);
  if (!copied) {
    if (copied.error().kind == CopyError::Kind::Io) return std::unexpected(cannot_read(copied.error().error));
    remove_tree(dir);
    skipped_.push_back(Skipped{std::move(name), SkipReason::TooLarge});
    return {};
  }
  if (auto refused = admission_.readmit(copied->size)) {
    remove_tree(dir);
    skipped_.push_back(Skipped{std::move(name), *refused});
    return {};
  }
  admission_.accept(copied->size);
  Staged s;
  s.id = std::move(*id);
  s.content_hash = "sha256:" + copied->digest;
  if (auto mime = mime_for(name)) s.mime = std::string(*mime);
  s.read_as = classify(name, copied->head);
  s.size = copied->size;
  s.kind = AttachmentKind::File;
  // The name is moved last, since mime_for and classify above still read it.
  s.name = std::move(name);
  staged_.push_back(std::move(s));
  return {};
}

std::expected<void, std::string> Batch::add_folder(const fs::path& source, std::string name) {
  std::error_code ec;
  // Resolves links so that the walk starts from the real folder; the attachment keeps the name the
  // caller chose.
  fs::path root = fs::canonical(source, ec);
  if (ec) return std::unexpected(cannot_read(core::IoError::from_errno(ec.value())));
  auto id = new_id();
  if (!id) return std::unexpected(id.error().message());
  const fs::path destination = batch_dir_ / *id / name;
  if (auto made = core::fsio::create_dir_all(destination, kDirMode); !made) {
    return std::unexpected(StoreError::io(destination, made.error()).message());
  }
  FolderCopy copy;
  copy.root = std::move(root);
  copy.root_fd.reset(::open(copy.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  copy_dir(copy.root_fd.get(), destination, name, copy);
  settle_flushes(copy);

  Staged s;
  s.file_count = copy.files.size();
  s.id = std::move(*id);
  // The name is part of the hash, so the same files under another folder name count as different
  // content.
  s.content_hash = folder_hash(name, copy.files);
  for (std::size_t i = 0; i < copy.files.size() && i < kPreviewFiles; ++i) {
    s.preview.push_back(TreeEntry{copy.files[i].path, copy.files[i].size});
  }
  s.skipped = std::move(copy.skipped);
  s.size = copy.total;
  s.kind = AttachmentKind::Folder;
  s.name = std::move(name);
  staged_.push_back(std::move(s));
  return {};
}

std::expected<Committed, StoreError> Batch::commit(std::span<const Attachment> existing,
                                                   std::string_view created_at) && {
  // Runs discard on every return, success included. Folders already renamed into the session have
  // left the batch folder by then and are not touched.
  struct Discard {
    Batch* batch;
    ~Discard() { batch->discard(); }
  } discard_at_end{this};

  if (auto ended = upload_end(); !ended) return std::unexpected(std::move(ended.error()));
  if (part_flusher_) {
    auto failed = part_flusher_->wait();
    if (!failed.empty()) {
      // Reports the failed part with the lowest index, so the error does not depend on the order
      // in which the failures were collected. This comes before the first move, so the session
      // folder is still unchanged.
      auto first = std::min_element(failed.begin(), failed.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      return std::unexpected(StoreError::io(flushed_parts_[first->first], first->second));
    }
  }
  finish_folders();
  if (auto made = core::fsio::create_dir_all(session_dir_, kDirMode); !made) {
    return std::unexpected(StoreError::io(session_dir_, made.error()));
  }

  Committed out;
  // Files match on content whatever their names. If a.txt and b.txt hold the same bytes, the
  // second record is named b.txt but its path leads to the first one's a.txt. Folders must also
  // share their name.
  auto same_content = [](const Attachment& a, const Staged& s) {
    if (a.kind != s.kind || a.content_hash != s.content_hash) return false;
    return s.kind == AttachmentKind::File || a.name == s.name;
  };
  for (Staged& s : staged_) {
    const Attachment* match = nullptr;
    for (const auto& a : existing) {
      if (same_content(a, s)) {
        match = &a;
        break;
      }
    }
    // Earlier records of this commit count as well, so a file added twice in one batch is stored
    // once.
    for (std::size_t i = 0; match == nullptr && i < out.records.size(); ++i) {
      if (same_content(out.records[i], s)) match = &out.records[i];
    }

    std::string path;
    if (match != nullptr) {
      // `match` may point into out.records, so its path is copied now, before the push_back below
      // can move the elements.
      path = match->path;
      remove_tree(batch_dir_ / s.id);
    } else {
      const fs::path destination = session_dir_ / s.id;
      // Moves the attachment's whole folder in one step instead of copying it again; a rename
      // works only within one file system.
      if (::rename((batch_dir_ / s.id).c_str(), destination.c_str()) != 0) {
        return std::unexpected(StoreError::io(destination, core::IoError::last()));
      }
      // Lists just the ids that got a folder of their own. A duplicate has a record with a new id
      // but does not appear here.
      out.created.push_back(s.id);
      path = s.id + "/" + s.name;
    }

    Attachment a;
    a.id = s.id;
    a.name = s.name;
    a.kind = s.kind;
    a.mime = s.mime;
    a.size = s.size;
    a.file_count = s.file_count;
    a.skipped = std::move(s.skipped);
    a.created_at = std::string(created_at);
    a.path = std::move(path);
    a.content_hash = s.content_hash;
    a.read_as = s.read_as;
    a.preview = std::move(s.preview);
    out.records.push_back(std::move(a));
  }
  if (!out.created.empty()) {
    // The moves are renames in the session folder: make them durable too.
    core::UniqueFd dir(::open(session_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed open or fsync is not reported; the commit still succeeds.
    if (dir) ::fsync(dir.get());
  }
  return out;
}

}  // namespace veltrani::store::attachstore
