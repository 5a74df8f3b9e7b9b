// The session downloads' archive: an ordered list of files packed as one
// ZIP archive, every entry stored uncompressed, stamped 1 January 1980
// 00:00 and flagged as having a UTF-8 name. `write` packs files held in
// memory; a `Layout` gives the same archive's headers for a sender that
// reads each file only as its bytes go out.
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
#include <vector>

namespace veltrani::documents::zip {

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

// The CRC-32 of bytes met in pieces: start from crc32(0, {}) and pass each
// piece in order.
std::uint32_t crc32(std::uint32_t crc, std::string_view bytes);

// A file the archive will hold, known by its name, length and CRC-32
// before its bytes are read again to be sent.
struct Sealed {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// An archive laid out from its files' names, lengths and checksums. Sent in
// order (each entry's local header followed by its bytes, then the
// trailer), it is byte for byte what `write` gives for the same files.
class Layout {
 public:
  // Refuses what `write` refuses, with the same errors.
  static std::expected<Layout, ZipError> plan(std::vector<Sealed> entries, const Limits& limits = {});

  std::size_t size() const { return entries_.size(); }
  const Sealed& entry(std::size_t i) const { return entries_[i]; }
  std::string local_header(std::size_t i) const;
  // The central directory and the end record.
  std::string trailer() const;
  // The whole archive's length.
  std::uint64_t total_bytes() const { return total_; }

 private:
  std::vector<Sealed> entries_;
  std::vector<std::uint32_t> offsets_;  // of each local header
  std::uint64_t total_ = 0;
};

}  // namespace veltrani::documents::zip
