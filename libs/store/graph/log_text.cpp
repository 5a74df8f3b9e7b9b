#include "store/graph/log_text.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/fsio.h"
#include "core/parallel.h"

namespace veltrani::store {
namespace {

constexpr std::size_t kPartBytes = std::size_t{256} << 10;

// A part per usable core (parallel.h), and two on one.
std::size_t max_parts() { return std::max<std::size_t>(core::useful_parts(), 2); }

// The spare buffer is kept up to this size; a larger log's is given back.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

struct Spare {
  std::mutex mutex;
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
};

Spare& spare() {
  static Spare* const kSpare = new Spare();  // never destroyed: reads may run at exit
  return *kSpare;
}

}  // namespace

std::unique_ptr<char[]> LogText::take_buffer(std::size_t bytes, std::size_t& capacity) {
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    if (s.bytes && s.capacity >= bytes) {
      capacity = s.capacity;
      s.capacity = 0;
      return std::move(s.bytes);
    }
  }
  // Left uninitialised: the reads fill it, each page first touched by the
  // thread that fills it.
  capacity = bytes;
  return std::unique_ptr<char[]>(new char[bytes]);
}

LogText::~LogText() {
  if (!bytes_ || capacity_ > kKeptBytes) return;
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  // The larger buffer is the one worth keeping.
  if (capacity_ > s.capacity) {
    s.bytes = std::move(bytes_);
    s.capacity = capacity_;
  }
}

std::size_t LogText::part_count(std::size_t bytes) { return std::clamp<std::size_t>(bytes / kPartBytes, 1, max_parts()); }

std::expected<LogText, StoreError> LogText::read(const std::filesystem::path& path) {
  LogText log;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      log.bytes_ = take_buffer(simdjson::SIMDJSON_PADDING, log.capacity_);
      std::memset(log.bytes_.get(), 0, simdjson::SIMDJSON_PADDING);
      return log;
    }
    return std::unexpected(StoreError::io(path, core::IoError::last()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(StoreError::io(path, core::IoError::last()));
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  log.bytes_ = take_buffer(size + simdjson::SIMDJSON_PADDING, log.capacity_);

  // Each part reads its share; `got` is what it read, short when the file
  // shrank, and the text ends at the first short part.
  const std::size_t count = part_count(size);
  std::vector<std::size_t> got(count, 0);
  std::vector<int> failed(count, 0);
  core::run_parts(count, [&](std::size_t i) {
    const std::size_t begin = size * i / count, end = size * (i + 1) / count;
    while (begin + got[i] < end) {
      const ssize_t n = ::pread(fd.get(), log.bytes_.get() + begin + got[i], end - begin - got[i],
                                static_cast<off_t>(begin + got[i]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed[i] = errno;
      if (n <= 0) return;
      got[i] += static_cast<std::size_t>(n);
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (failed[i] != 0) return std::unexpected(StoreError::io(path, core::IoError::from_errno(failed[i])));
    const std::size_t begin = size * i / count, end = size * (i + 1) / count;
    log.size_ = begin + got[i];
    if (log.size_ < end) break;
  }
  std::memset(log.bytes_.get() + log.size_, 0, simdjson::SIMDJSON_PADDING);
  return log;
}

std::vector<std::string_view> LogText::parts(std::size_t count) const {
  const std::string_view all = text();
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    std::size_t end = all.size();
    if (i < count) {
      const std::size_t share = std::max(begin, all.size() * i / count);
      // Just after the first line feed that leaves the part `share` long.
      const std::size_t feed = share == 0 ? std::string_view::npos : all.find('\n', share - 1);
      end = share == 0 ? 0 : feed == std::string_view::npos ? all.size() : feed + 1;
    }
    out.push_back(all.substr(begin, end - begin));
    begin = end;
  }
  return out;
}

}  // namespace veltrani::store
