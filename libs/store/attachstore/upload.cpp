// Upload parts: each part is written and hashed as its bytes arrive and
// held to the caps as it grows. A folder member is written under a
// temporary name in the batch folder and takes its place, with the folders
// leading to it, only when it is accepted: a refused repeat of a member
// leaves the earlier one whole, and a refused member leaves no folder.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/beneath.h"
#include "core/fsio.h"
#include "core/utf8.h"
#include "store/attachstore/batch.h"
#include "store/attachstore/mime.h"
#include "store/attachstore/names.h"

namespace veltrani::store::attachstore {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartName = ".part";
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Enters (creating where missing) each folder of `parts` beneath `dir`,
// never following a link; the error names the folder that failed.
std::expected<core::UniqueFd, StoreError> enter_folders(const fs::path& dir, std::span<const std::string> parts) {
  core::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(StoreError::io(dir, core::IoError::last()));
  fs::path shown = dir;
  for (const auto& part : parts) {
    shown /= part;
    if (::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(StoreError::io(shown, core::IoError::last()));
    }
    auto next = core::open_beneath(at.get(), part, O_PATH | O_DIRECTORY, kBeneath);
    if (!next) return std::unexpected(StoreError::io(shown, next.error()));
    at = std::move(*next);
  }
  return at;
}

// A member path's cleaned components, which never hold a "/".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    out.emplace_back(path.substr(pos, end - pos));
    if (end == path.size()) break;
    pos = end + 1;
  }
  return out;
}

// The member path's parts, each lower-cased: uploads sort by it.
std::vector<std::string> member_key(std::string_view path) {
  std::vector<std::string> key = components(path);
  for (auto& part : key) part = lower_key(part);
  return key;
}

}  // namespace

std::expected<void, StoreError> Batch::start_part(Upload upload) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  upload.file.reset(::open(upload.part.c_str(), flags, 0600));
  if (!upload.file) return std::unexpected(StoreError::io(upload.path, core::IoError::last()));
  // A part beyond the file cap is refused however few bytes it brings, an
  // empty one included.
  if (admission_.cap_hit || admission_.file_count + 1 > admission_.caps.max_action_files) upload.verdict = SkipReason::Cap;
  upload_ = std::move(upload);
  return {};
}

std::expected<void, StoreError> Batch::upload_begin(std::string_view file_name,
                                                    std::optional<std::string_view> declared_type) {
  if (auto ended = upload_end(); !ended) return ended;
  std::string name = sanitize_name(file_name);
  auto id = new_id();
  if (!id) return std::unexpected(std::move(id.error()));
  const fs::path dir = batch_dir_ / *id;
  if (auto made = core::fsio::create_dir_all(dir, 0700); !made) {
    return std::unexpected(StoreError::io(dir, made.error()));
  }
  Upload up;
  up.path = dir / name;
  up.part = up.path;
  up.id = std::move(*id);
  up.name = std::move(name);
  if (declared_type) up.declared_type = normalize_content_type(*declared_type);
  return start_part(std::move(up));
}

std::expected<void, StoreError> Batch::upload_begin_member(std::string_view relative_path,
                                                           std::optional<std::string_view> declared_type) {
  if (auto ended = upload_end(); !ended) return ended;
  auto parts = upload_relative(relative_path);
  if (!parts) return std::unexpected(StoreError::other("bad relative path " + core::utf8::debug_quoted(relative_path)));

  auto folder = std::find_if(folder_uploads_.begin(), folder_uploads_.end(),
                             [&](const FolderUpload& f) { return f.name == parts->front(); });
  if (folder == folder_uploads_.end()) {
    auto id = new_id();
    if (!id) return std::unexpected(std::move(id.error()));
    const fs::path dir = batch_dir_ / *id / parts->front();
    if (auto made = core::fsio::create_dir_all(dir, 0700); !made) {
      return std::unexpected(StoreError::io(dir, made.error()));
    }
    folder_uploads_.push_back(FolderUpload{std::move(*id), parts->front(), {}, {}, {}, 0});
    folder = folder_uploads_.end() - 1;
  }

  for (std::size_t k = 1; k < parts->size(); ++k) {
    const std::string& part = (*parts)[k];
    std::optional<SkipReason> reason;
    if (is_junk_name(part)) {
      reason = SkipReason::Junk;
    } else if (part.front() == '.') {
      reason = SkipReason::Hidden;
    }
    if (!reason) continue;
    std::string path = join(std::span(*parts).first(k + 1));
    const bool is_folder = k + 1 < parts->size();
    // A skipped sub-folder is recorded once, however many files it holds.
    if (is_folder && !folder->reported.insert(path).second) return {};
    if (folder->skipped.size() < kMaxSkipped) folder->skipped.push_back(Skipped{std::move(path), *reason});
    return {};
  }

  // The member's folders wait for its verdict (end_member): a refused
  // member must leave no trace in the folder that is stored.
  Upload up;
  up.id = folder->id;
  up.name = parts->back();
  up.path = batch_dir_ / folder->id;
  for (const auto& p : *parts) up.path /= p;
  up.part = batch_dir_ / kPartName;
  if (declared_type) up.declared_type = normalize_content_type(*declared_type);
  up.member = Upload::Member{static_cast<std::size_t>(folder - folder_uploads_.begin()), join(*parts)};
  return start_part(std::move(up));
}

std::expected<void, StoreError> Batch::upload_chunk(std::string_view bytes) {
  if (!upload_) return {};
  Upload& up = *upload_;
  up.written += bytes.size();
  if (up.verdict) return {};
  if (up.written > admission_.caps.max_file_bytes) {
    up.verdict = SkipReason::TooLarge;
  } else if (admission_.file_count + 1 > admission_.caps.max_action_files ||
             saturating_add(admission_.total_bytes, up.written) > admission_.caps.max_action_bytes) {
    up.verdict = SkipReason::Cap;
  }
  if (up.verdict) {
    up.file.reset();
    ::unlink(up.part.c_str());
    return {};
  }
  if (up.head.size() < kHeadBytes) up.head.append(bytes.substr(0, kHeadBytes - up.head.size()));
  up.hasher.update(bytes);
  if (auto w = core::fsio::write_all(up.file.get(), bytes); !w) return std::unexpected(StoreError::io(up.path, w.error()));
  return {};
}

std::expected<void, StoreError> Batch::upload_end() {
  if (!upload_) return {};
  Upload up = std::move(*upload_);
  upload_.reset();
  if (!up.verdict && admission_.file_count + 1 > admission_.caps.max_action_files) {
    up.verdict = SkipReason::Cap;
    up.file.reset();
    ::unlink(up.part.c_str());
  }
  if (up.verdict == SkipReason::Cap) admission_.cap_hit = true;
  return up.member ? end_member(up) : end_file(up);
}

std::expected<void, StoreError> Batch::end_file(Upload& up) {
  if (up.verdict) {
    up.file.reset();
    std::error_code ec;
    fs::remove_all(batch_dir_ / up.id, ec);
    // Bounded as a folder's list is: one request may carry any number of
    // refused parts, and the answer lists every entry.
    if (skipped_.size() < kMaxSkipped) skipped_.push_back(Skipped{std::move(up.name), *up.verdict});
    return {};
  }
  flush_part(up);
  admission_.accept(up.written);
  Staged s;
  if (auto mime = mime_for(up.name)) {
    s.mime = std::string(*mime);
  } else if (up.declared_type && *up.declared_type != "application/octet-stream") {
    s.mime = std::move(up.declared_type);
  }
  s.read_as = classify(up.name, up.head);
  s.id = std::move(up.id);
  s.content_hash = "sha256:" + up.hasher.hex();
  s.size = up.written;
  s.kind = AttachmentKind::File;
  s.name = std::move(up.name);
  staged_.push_back(std::move(s));
  return {};
}

std::expected<void, StoreError> Batch::end_member(Upload& up) {
  FolderUpload& folder = folder_uploads_[up.member->folder];
  if (up.verdict) {
    up.file.reset();
    ::unlink(up.part.c_str());
    if (folder.skipped.size() < kMaxSkipped) folder.skipped.push_back(Skipped{std::move(up.member->path), *up.verdict});
    return {};
  }
  std::vector<std::string> folders = components(up.member->path);
  folders.pop_back();
  auto parent = enter_folders(batch_dir_ / folder.id, folders);
  if (!parent) return std::unexpected(std::move(parent.error()));
  flush_part(up);
  if (::renameat(AT_FDCWD, up.part.c_str(), parent->get(), up.name.c_str()) != 0) {
    return std::unexpected(StoreError::io(up.path, core::IoError::last()));
  }
  // The same member again: its file now holds the new bytes, so the earlier
  // entry and its counts go.
  auto earlier = std::find_if(folder.files.begin(), folder.files.end(),
                              [&](const MemberFile& f) { return f.path == up.member->path; });
  if (earlier != folder.files.end()) {
    folder.total -= earlier->size;
    admission_.total_bytes -= earlier->size;
    admission_.file_count -= 1;
    folder.files.erase(earlier);
  }
  folder.total += up.written;
  admission_.accept(up.written);
  folder.files.push_back(MemberFile{std::move(up.member->path), up.written, up.hasher.hex()});
  return {};
}

void Batch::flush_part(Upload& up) {
  if (!part_flusher_) part_flusher_ = std::make_unique<Flusher>();
  part_flusher_->add(std::move(up.file), flushed_parts_.size());
  flushed_parts_.push_back(up.path);
}

void Batch::finish_folders() {
  for (FolderUpload& folder : folder_uploads_) {
    std::vector<std::pair<std::vector<std::string>, MemberFile>> keyed;
    keyed.reserve(folder.files.size());
    for (auto& f : folder.files) keyed.emplace_back(member_key(f.path), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MemberFile> files;
    files.reserve(keyed.size());
    for (auto& [key, f] : keyed) files.push_back(std::move(f));

    Staged s;
    s.file_count = files.size();
    s.id = std::move(folder.id);
    s.content_hash = folder_hash(folder.name, files);
    for (std::size_t i = 0; i < files.size() && i < kPreviewFiles; ++i) {
      s.preview.push_back(TreeEntry{files[i].path, files[i].size});
    }
    s.skipped = std::move(folder.skipped);
    s.size = folder.total;
    s.kind = AttachmentKind::Folder;
    s.name = std::move(folder.name);
    staged_.push_back(std::move(s));
  }
  folder_uploads_.clear();
}

}  // namespace veltrani::store::attachstore
