/*
 * Builds a ZIP archive in memory with its entries stored uncompressed. write computes each entry's
 * size and checksum, Layout::plan checks names and limits and fixes the offsets, and then each
 * local header is followed by its bytes, with the trailer at the end. The offsets in the trailer
 * hold only if headers and contents are written in the planned order without gaps. Time and date
 * are constants, so the same names and bytes give the same archive.
 */
#include "documents/zip/zip.h"

#include <zlib.h>

#include <fmt/format.h>

#include <vector>

#include "core/utf8.h"

namespace veltrani::documents::zip {
namespace {

// Written low byte first, this becomes 50 4B 03 04, the "PK" mark at the start of a local header.
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
// Flag bit 11, which tells readers that the name is UTF-8.
constexpr std::uint16_t kUtf8Name = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kTime = 0;
// The date packs years since 1980, month and day as year * 512 + month * 32 + day, here 0 + 32 + 1
// = 33.
constexpr std::uint16_t kDate = 33;  // 1 January 1980
// These three sizes must equal the fixed bytes that local_header and trailer write, because plan
// computes the offsets from them. A field added there has to be counted here.
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kEndRecord = 22;

void u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// What a local header and the central directory's record of an entry say
// alike, in the same order: flags, method, time, date, checksum, both sizes
// (stored, so equal) and the name's length.
void described(std::string& out, const Sealed& entry) {
  // The narrowing loses nothing as long as the limits given to plan keep sizes within 32 bits and
  // name lengths within 16.
  const auto size = static_cast<std::uint32_t>(entry.size);
  u16(out, kUtf8Name);
  u16(out, kStored);
  u16(out, kTime);
  u16(out, kDate);
  u32(out, entry.crc);
  u32(out, size);
  u32(out, size);
  u16(out, static_cast<std::uint16_t>(entry.name.size()));
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

ZipError too_large(std::string detail) { return {ZipError::Kind::TooLarge, std::move(detail)}; }

}  // namespace

std::string ZipError::message() const {
  if (kind == Kind::UnsafeName) return "unsafe name for a ZIP archive entry: " + detail;
  return "export too large for a ZIP archive: " + detail;
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The length 3 is given explicitly because the NUL would otherwise end the literal, leaving it
  // out of the search.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Empty segments rule out "a//b" and also a trailing slash as in "a/", so a directory entry
    // can't be named.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Continues a running checksum: start with 0 and pass each result on, so "ab" followed by "c"
// gives the same value as "abc" at once.
std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::expected<Layout, ZipError> Layout::plan(std::vector<Sealed> entries, const Limits& limits) {
  if (entries.size() > limits.max_entries) {
    return std::unexpected(too_large(fmt::format("{} files, at most {}", entries.size(), limits.max_entries)));
  }
  std::uint64_t total = kEndRecord;
  for (const Sealed& entry : entries) {
    if (!safe_name(entry.name)) {
      return std::unexpected(ZipError{ZipError::Kind::UnsafeName, core::utf8::debug_quoted(entry.name)});
    }
    if (entry.name.size() > limits.max_name_bytes) {
      return std::unexpected(too_large(fmt::format("a file name of {} bytes, at most {}", entry.name.size(),
                                                   limits.max_name_bytes)));
    }
    if (entry.size > limits.max_bytes) {
      return std::unexpected(too_large(fmt::format("{} {} bytes, at most {}", core::utf8::debug_quoted(entry.name),
                                                   entry.size, limits.max_bytes)));
    }
    // The name counts twice, once in the local header and once in the directory. A single entry
    // "a.txt" of 10 bytes gives 22 + 30 + 5 + 10 + 46 + 5 = 118.
    total += kLocalHeader + entry.name.size() + entry.size + kCentralHeader + entry.name.size();
  }
  // The end record's offset field is the last one written; its value is
  // the archive's length before the directory and end record.
  if (total > limits.max_bytes) {
    return std::unexpected(too_large(fmt::format("{} bytes in all, at most {}", total, limits.max_bytes)));
  }
  Layout layout;
  layout.offsets_.reserve(entries.size());
  std::uint64_t offset = 0;
  for (const Sealed& entry : entries) {
    // The offset is below the total just checked, so it fits 32 bits whenever max_bytes does.
    // After the 45 bytes of "a.txt" above, a second entry would start at 45.
    layout.offsets_.push_back(static_cast<std::uint32_t>(offset));
    offset += kLocalHeader + entry.name.size() + entry.size;
  }
  // Moved only now, because the loop above still reads the entries.
  layout.entries_ = std::move(entries);
  layout.total_ = total;
  return layout;
}

std::string Layout::local_header(std::size_t i) const {
  const Sealed& entry = entries_[i];
  std::string out;
  out.reserve(kLocalHeader + entry.name.size());
  u32(out, kLocalSignature);
  u16(out, kVersion);
  described(out, entry);
  // Length of the extra field, which is not used; the name follows directly.
  u16(out, 0);
  out += entry.name;
  return out;
}

std::string Layout::trailer() const {
  std::string out;
  std::uint64_t directory = 0;
  for (const Sealed& entry : entries_) directory += kCentralHeader + entry.name.size();
  out.reserve(static_cast<std::size_t>(directory) + kEndRecord);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Sealed& entry = entries_[i];
    u32(out, kCentralSignature);
    // The version appears twice: first the one that made the entry, then the one needed to extract
    // it.
    u16(out, kVersion);
    u16(out, kVersion);
    described(out, entry);
    u16(out, 0);  // extra field
    u16(out, 0);  // comment
    u16(out, 0);  // disk number
    u16(out, 0);  // internal attributes
    u32(out, 0);  // external attributes
    u32(out, offsets_[i]);
    out += entry.name;
  }
  const auto count = static_cast<std::uint16_t>(entries_.size());
  u32(out, kEndSignature);
  // This field and the next are disk numbers, zero for an archive in one piece. The entry count
  // follows twice, for this disk and for the whole archive.
  u16(out, 0);
  u16(out, 0);
  u16(out, count);
  u16(out, count);
  u32(out, static_cast<std::uint32_t>(directory));
  // Where the directory starts: for the 118-byte example, 118 - 22 - 51 = 45, right after the
  // contents.
  u32(out, static_cast<std::uint32_t>(total_ - kEndRecord - directory));
  u16(out, 0);
  return out;
}

std::expected<std::string, ZipError> write(std::span<const Entry> entries, const Limits& limits) {
  // Every field is checked before a byte is copied, so a refusal costs no
  // memory beyond the names.
  if (entries.size() > limits.max_entries) {
    return std::unexpected(too_large(fmt::format("{} files, at most {}", entries.size(), limits.max_entries)));
  }
  std::vector<Sealed> sealed;
  sealed.reserve(entries.size());
  for (const Entry& entry : entries) sealed.push_back({entry.name, entry.bytes.size(), crc_of(entry.bytes)});
  auto layout = Layout::plan(std::move(sealed), limits);
  if (!layout) return std::unexpected(std::move(layout.error()));

  std::string out;
  // The planned total is the exact final length, so the string need not grow while large contents
  // are appended.
  out.reserve(static_cast<std::size_t>(layout->total_bytes()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += layout->local_header(i);
    out += entries[i].bytes;
  }
  out += layout->trailer();
  return out;
}

}  // namespace veltrani::documents::zip
