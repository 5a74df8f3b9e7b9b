#include "api/latex/zip/zip.h"

#include <zlib.h>

#include <fmt/format.h>

#include <vector>

#include "core/utf8.h"

namespace veltrani::api::latex::zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Name = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kTime = 0;
constexpr std::uint16_t kDate = 33;  // 1 January 1980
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
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<std::string, ZipError> write(std::span<const Entry> entries, const Limits& limits) {
  if (entries.size() > limits.max_entries) {
    return std::unexpected(too_large(fmt::format("{} files, at most {}", entries.size(), limits.max_entries)));
  }
  // Every field is checked before anything is copied, so a refusal costs
  // no memory.
  std::uint64_t total = kEndRecord;
  std::uint64_t directory = 0;
  for (const Entry& entry : entries) {
    if (!safe_name(entry.name)) {
      return std::unexpected(ZipError{ZipError::Kind::UnsafeName, core::utf8::debug_quoted(entry.name)});
    }
    if (entry.name.size() > limits.max_name_bytes) {
      return std::unexpected(too_large(fmt::format("a file name of {} bytes, at most {}", entry.name.size(),
                                                   limits.max_name_bytes)));
    }
    if (entry.bytes.size() > limits.max_bytes) {
      return std::unexpected(too_large(fmt::format("{} {} bytes, at most {}", core::utf8::debug_quoted(entry.name),
                                                   entry.bytes.size(), limits.max_bytes)));
    }
    total += kLocalHeader + entry.name.size() + entry.bytes.size() + kCentralHeader + entry.name.size();
    directory += kCentralHeader + entry.name.size();
  }
  // The end record's offset field is the last one written; its value is
  // the archive's length before the directory and end record.
  if (total > limits.max_bytes) {
    return std::unexpected(too_large(fmt::format("{} bytes in all, at most {}", total, limits.max_bytes)));
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  std::string central;
  central.reserve(static_cast<std::size_t>(directory));
  for (const Entry& entry : entries) {
    const std::uint32_t crc = crc_of(entry.bytes);
    const auto size = static_cast<std::uint32_t>(entry.bytes.size());
    const auto name_length = static_cast<std::uint16_t>(entry.name.size());
    const auto offset = static_cast<std::uint32_t>(out.size());

    u32(out, kLocalSignature);
    u16(out, kVersion);
    u16(out, kUtf8Name);
    u16(out, kStored);
    u16(out, kTime);
    u16(out, kDate);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_length);
    u16(out, 0);
    out += entry.name;
    out += entry.bytes;

    u32(central, kCentralSignature);
    u16(central, kVersion);
    u16(central, kVersion);
    u16(central, kUtf8Name);
    u16(central, kStored);
    u16(central, kTime);
    u16(central, kDate);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_length);
    u16(central, 0);  // extra field
    u16(central, 0);  // comment
    u16(central, 0);  // disk number
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += entry.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  const auto count = static_cast<std::uint16_t>(entries.size());
  out += central;
  u32(out, kEndSignature);
  u16(out, 0);
  u16(out, 0);
  u16(out, count);
  u16(out, count);
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, directory_offset);
  u16(out, 0);
  return out;
}

}  // namespace veltrani::api::latex::zip
