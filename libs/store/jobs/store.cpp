#include "store/jobs/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "core/fsio.h"
#include "core/json.h"
#include "core/utf8.h"

namespace veltrani::store {

namespace fs = std::filesystem;
using core::Json;

// Striped: a job's lock is one of a fixed few, so the table never grows;
// two jobs that share a stripe only wait for each other's file work.
struct JobStore::Locks {
  static constexpr std::size_t kStripes = 64;
  std::array<std::mutex, kStripes> stripes;

  std::mutex& of(std::string_view id) { return stripes[std::hash<std::string_view>{}(id) % kStripes]; }
};

namespace {

constexpr std::string_view kExt = ".json";

// Every text and key made valid UTF-8, invalid sequences as U+FFFD.
void make_valid(Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!core::utf8::is_valid(s)) s = core::utf8::lossy(s);
  } else if (v.is_array()) {
    for (auto& item : v) make_valid(item);
  } else if (v.is_object()) {
    auto& object = v.get_ref<Json::object_t&>();
    bool keys_valid = true;
    for (auto& [k, item] : object) {
      keys_valid = keys_valid && core::utf8::is_valid(k);
      make_valid(item);
    }
    if (!keys_valid) {
      Json fixed = Json::object();
      for (auto& [k, item] : object) fixed.get_ref<Json::object_t&>().emplace_back(core::utf8::lossy(k), std::move(item));
      v = std::move(fixed);
    }
  }
}

std::expected<std::optional<JobRecord>, StoreError> parsed(const fs::path& path, const std::string& bytes) {
  auto record = JobRecord::parse(bytes, bytes.capacity() - bytes.size());
  if (!record) return std::unexpected(StoreError::corrupt(path, std::move(record.error())));
  return std::optional<JobRecord>(std::move(*record));
}

std::expected<std::optional<JobRecord>, StoreError> read_record(const fs::path& path) {
  auto bytes = core::fsio::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<JobRecord>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  return parsed(path, *bytes);
}

// A listed file's bytes, opened beneath the listed folder's descriptor (no
// walk of the whole path per file), with the reader's spare capacity after
// them; none when it cannot be read. Saves replace files by rename, so an
// open file keeps the size it had.
std::optional<std::string> read_listed(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_on_exit{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string bytes;
  bytes.reserve(size + core::kJsonPadding);
  bytes.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The job files' names in the folder's order. Our own loop: the standard
// directory iterator ends at the first entry it cannot read.
std::expected<std::vector<std::string>, StoreError> job_files(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return std::unexpected(StoreError::io(dir, core::IoError::last()));
  }
  int failures = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      // An entry that cannot be read is skipped; a folder that keeps failing
      // ends the listing with what it gave.
      if (errno == 0 || ++failures == 8) break;
      continue;
    }
    failures = 0;
    std::string name = core::utf8::lossy(entry->d_name);
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    if (!core::datadir::is_safe_file_id(std::string_view(name).substr(0, name.size() - kExt.size()))) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace

JobStore::JobStore(const core::DataDir& data_dir) : dir_(data_dir.jobs_dir()), locks_(std::make_shared<Locks>()) {}

JobStore JobStore::with_notifier(Notifier notifier) && {
  notifier_ = notifier ? std::make_shared<const Notifier>(std::move(notifier)) : nullptr;
  return std::move(*this);
}

std::expected<fs::path, StoreError> JobStore::path_for(std::string_view id) const {
  if (!core::datadir::is_safe_file_id(id)) return std::unexpected(StoreError::unsafe_id(std::string(id)));
  return dir_ / (std::string(id) + std::string(kExt));
}

std::expected<std::optional<JobRecord>, StoreError> JobStore::load(std::string_view id) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_record(*path);
}

std::expected<void, StoreError> JobStore::save(const JobRecord& record) const {
  if (!core::datadir::is_safe_file_id(record.id)) return std::unexpected(StoreError::unsafe_id(record.id));
  std::lock_guard lock(locks_->of(record.id));
  return save_locked(record);
}

std::expected<void, StoreError> JobStore::save_locked(const JobRecord& record) const {
  auto path = path_for(record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  Json doc = to_json(record);
  auto text = core::dump_pretty(doc);
  if (!text) {
    make_valid(doc);
    text = core::dump_pretty(doc);
    if (!text) return std::unexpected(StoreError::corrupt(*path, "serialize: " + text.error().message()));
  }
  text->push_back('\n');
  if (auto ok = core::fsio::atomic_write(*path, *text); !ok) return std::unexpected(StoreError::io(*path, ok.error()));
  if (notifier_) (*notifier_)(record);
  return {};
}

std::expected<JobStore::Updated, JobStore::UpdateError> JobStore::update(
    std::string_view id, const std::function<bool(JobRecord&)>& change) const {
  auto path = path_for(id);
  if (!path) return std::unexpected(UpdateError{false, std::move(path.error())});
  std::lock_guard lock(locks_->of(id));
  auto loaded = read_record(*path);
  if (!loaded) return std::unexpected(UpdateError{false, std::move(loaded.error())});
  Updated out;
  if (!*loaded) return out;
  JobRecord record = std::move(**loaded);
  if (change(record)) {
    if (auto ok = save_locked(record); !ok) return std::unexpected(UpdateError{true, std::move(ok.error())});
    out.saved = true;
  }
  out.record = std::move(record);
  return out;
}

std::expected<std::vector<JobRecord>, StoreError> JobStore::list() const {
  auto names = job_files(dir_);
  if (!names) return std::unexpected(std::move(names.error()));
  // One thread: every file stands alone, but records parsed on helper
  // threads and freed on the caller's cost more in the allocator (fresh
  // pages, deferred frees) than the helpers saved, and under load the
  // helpers' scheduling delays came on top.
  std::vector<JobRecord> out;
  out.reserve(names->size());
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return out;
  for (const auto& name : *names) {
    auto bytes = read_listed(dir_fd, name);
    if (!bytes) continue;
    auto record = parsed(dir_ / name, *bytes);
    if (record && *record) out.push_back(std::move(**record));
  }
  ::close(dir_fd);
  std::stable_sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) { return a.id < b.id; });
  return out;
}

std::expected<std::vector<JobRecord>, StoreError> JobStore::list_for_chat(std::string_view chat_id) const {
  auto all = list();
  if (!all) return std::unexpected(std::move(all.error()));
  std::erase_if(*all, [&](const JobRecord& r) { return r.chat_id != chat_id; });
  return std::move(*all);
}

std::expected<std::optional<JobRecord>, StoreError> JobStore::find_by_tool_call(std::string_view chat_id,
                                                                               std::string_view tool_call_id) const {
  auto all = list();
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& r : *all) {
    if (r.chat_id == chat_id && r.tool_call_id == tool_call_id) return std::optional<JobRecord>(std::move(r));
  }
  return std::optional<JobRecord>();
}

std::expected<std::uint64_t, StoreError> JobStore::delete_for_chat(std::string_view chat_id) const {
  auto records = list_for_chat(chat_id);
  if (!records) return std::unexpected(std::move(records.error()));
  std::uint64_t removed = 0;
  for (const auto& r : *records) {
    auto path = path_for(r.id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::lock_guard lock(locks_->of(r.id));
    if (::unlink(path->c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return std::unexpected(StoreError::io(*path, core::IoError::last()));
    }
  }
  return removed;
}

}  // namespace veltrani::store
