// The session downloads' archive: an ordered list of files packed as one
// ZIP archive in memory, every entry stored uncompressed, stamped
// 1 January 1980 00:00 and flagged as having a UTF-8 name.
//
// There are no ZIP64 records, so sizes and offsets must stay below 4 GiB,
// entries below 65,535 and names below 65,535 bytes. Past any of these the
// writer refuses the whole archive rather than write fields that would not
// hold their values (a corrupt download). It also refuses names that could
// land outside the folder they are unpacked into. Pure: nothing is read or
// written but the returned bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace veltrani::api::latex::zip {

struct Entry {
  std::string name;   // relative, "/" between folder levels, UTF-8
  std::string bytes;  // the file's content
};

struct ZipError {
  enum class Kind { TooLarge, UnsafeName };
  Kind kind = Kind::TooLarge;
  std::string detail;

  // "export too large for a ZIP archive: ..." or
  // "unsafe name for a ZIP archive entry: ...".
  std::string message() const;
};

// What the format without ZIP64 can hold; tests lower them.
struct Limits {
  std::uint64_t max_bytes = 0xFFFFFFFEull;  // one file, and the whole archive
  std::size_t max_entries = 0xFFFE;
  std::size_t max_name_bytes = 0xFFFE;
};

// A name that unpacks beneath its folder: not empty, no leading "/", no
// empty, "." or ".." segment, and no "\", ":" or NUL.
bool safe_name(std::string_view name);

std::expected<std::string, ZipError> write(std::span<const Entry> entries, const Limits& limits = {});

}  // namespace veltrani::api::latex::zip
