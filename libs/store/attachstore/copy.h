// One pass over a file that copies it, hashes it and keeps its head: the
// only way the attachment store reads a file's bytes. Nothing beyond one
// 64 KiB block and the 8 KiB head is held in memory, and the copy is on the
// disk (fsync) before the answer, or before its caller's answer when the
// caller flushes it with others (copy_unflushed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/io_error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace veltrani::store::attachstore {

inline constexpr std::size_t kHeadBytes = 8192;
inline constexpr std::size_t kCopyBlock = 65536;

// A running SHA-256 (OpenSSL).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal digits of everything fed so far; the
  // hasher is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct Copied {
  std::string digest;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string head;    // the first kHeadBytes bytes or fewer
};

struct CopyError {
  enum class Kind { Io, TooLarge } kind;
  core::IoError error;  // for Io
};

// Copies the open `source` into a new `destination` (created 0600,
// truncated). More than `limit` bytes stops with TooLarge; a read, create,
// write or sync failure with Io. A partial destination stays for the
// caller to delete.
std::expected<Copied, CopyError> copy_hashed(int source, const std::filesystem::path& destination,
                                             std::uint64_t limit);

// The same without the flush: the destination comes back open, for a
// Flusher (flush.h) to flush among others.
struct Unflushed {
  Copied copied;
  core::UniqueFd file;
};
std::expected<Unflushed, CopyError> copy_unflushed(int source, const std::filesystem::path& destination,
                                                   std::uint64_t limit);

// copy_hashed from a path, opened without blocking on a FIFO; anything but a
// regular file is an Io error.
std::expected<Copied, CopyError> copy_hashed(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, std::uint64_t limit);

}  // namespace veltrani::store::attachstore
