#include "store/jsonio/jsonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/fsio.h"
#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::store::jsonio::detail {

namespace fs = std::filesystem;
using core::IoError;
using core::Json;

namespace {

std::string show(const fs::path& p) { return core::utf8::lossy(p.native()); }

// Parses in place: whatever follows `text` inside `buffer`'s storage may be
// read by the fast reader.
std::expected<Json, core::JsonError> parse_within(const std::string& buffer, std::string_view text) {
  std::size_t end = static_cast<std::size_t>(text.data() - buffer.data()) + text.size();
  return core::parse_json(text, buffer.capacity() - end);
}

}  // namespace

std::expected<std::optional<Json>, StoreError> read_document(const fs::path& path) {
  auto bytes = core::fsio::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<Json>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto doc = parse_within(*bytes, *bytes);
  if (!doc) return std::unexpected(StoreError::corrupt(path, doc.error().message()));
  return std::optional<Json>(std::move(*doc));
}

std::optional<Json> read_document_lenient(const fs::path& path) {
  auto bytes = core::fsio::read_file(path);
  if (!bytes) return std::nullopt;
  auto doc = parse_within(*bytes, *bytes);
  if (!doc) {
    warn_lenient(path, doc.error().message());
    return std::nullopt;
  }
  return std::move(*doc);
}

void warn_lenient(const fs::path& path, const std::string& error) {
  logging::warn("veltrani_store::jsonio", "corrupt JSON ignored (first-boot semantics)",
                {{"path", show(path)}, {"error", error}});
}

StoreError serialize_error(const fs::path& path, const core::JsonError& error) {
  return StoreError::corrupt(path, "serialize: " + error.message());
}

std::expected<void, StoreError> write_document(const fs::path& path, const Json& value, bool secret) {
  auto text = core::dump_pretty(value);
  if (!text) return std::unexpected(serialize_error(path, text.error()));
  return write_text(path, std::move(*text), secret);
}

std::expected<void, StoreError> write_text(const fs::path& path, std::string&& text, bool secret) {
  text.push_back('\n');
  auto ok = secret ? core::fsio::atomic_write_secret(path, text) : core::fsio::atomic_write(path, text);
  if (!ok) return std::unexpected(StoreError::io(path, ok.error()));
  return {};
}

std::expected<void, StoreError> write_streamed(const fs::path& path, const std::function<void(core::JsonWriter&)>& write) {
  // Big enough that a chunk costs one system call among many kilobytes,
  // small enough that a long session's save never holds its whole text.
  constexpr std::size_t kChunk = 64 * 1024;
  auto file = core::fsio::Replacement::begin(path, false);
  if (!file) return std::unexpected(StoreError::io(path, file.error()));
  std::string text;
  text.reserve(2 * kChunk);
  std::optional<core::IoError> failed;
  core::JsonWriter writer(text, core::JsonWriter::Layout::Pretty);
  writer.drain_into(
      [&](std::string_view chunk) {
        auto ok = file->append(chunk);
        if (!ok) failed = ok.error();
        return ok.has_value();
      },
      kChunk);
  write(writer);
  if (failed) return std::unexpected(StoreError::io(path, *failed));
  if (auto ok = writer.finish(); !ok) return std::unexpected(serialize_error(path, ok.error()));
  text.push_back('\n');
  auto ok = file->append(text);
  if (ok) ok = file->commit();
  if (!ok) return std::unexpected(StoreError::io(path, ok.error()));
  return {};
}

std::expected<std::uint64_t, StoreError> scan_jsonl(const fs::path& path,
                                                    const std::function<bool(Json&&)>& accept) {
  auto bytes = core::fsio::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return 0;
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  std::string_view rest = *bytes;
  std::uint64_t skipped = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Each line is judged alone: a torn tail, even one cut inside a
    // character, costs that line and no other (the parser refuses text that
    // is not UTF-8).
    if (core::utf8::trim(line).empty()) continue;
    auto doc = parse_within(*bytes, line);
    if (!doc || !accept(std::move(*doc))) ++skipped;
  }
  return skipped;
}

std::expected<void, StoreError> replace_ledger(const fs::path& path, const std::string& lines) {
  if (auto ok = core::fsio::atomic_write(path, lines); !ok) return std::unexpected(StoreError::io(path, ok.error()));
  return {};
}

std::expected<void, StoreError> append_ledger(const fs::path& path, const std::string& lines) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto ok = core::fsio::create_dir_all(parent, 0777); !ok) return std::unexpected(StoreError::io(path, ok.error()));
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(StoreError::io(path, IoError::last()));
  // A last line without its line feed (edited by hand, or torn by a crash)
  // would otherwise swallow the batch's first record: end it first.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(StoreError::io(path, IoError::last()));
  std::string ended;
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(StoreError::io(path, IoError::last()));
    if (n == 1 && last != '\n') ended = '\n' + lines;
  }
  // One write call for the batch, so that appenders in O_APPEND mode never
  // interleave inside a batch; a short write continues at the new end.
  std::string_view left = ended.empty() ? std::string_view(lines) : std::string_view(ended);
  while (!left.empty()) {
    ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StoreError::io(path, IoError::last()));
    }
    if (n == 0) return std::unexpected(StoreError::io(path, IoError::custom("failed to write whole buffer")));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace veltrani::store::jsonio::detail
