/*
 * Copies an open file to a new path and hashes it in the same pass, keeping its size and first
 * bytes for the caller. The unflushed copy does the work and hands back the still open output, so
 * that flushing can happen later; the hashed copies add the flush and the close. On failure the
 * destination may remain partly written, and removing it is left to the caller.
 */
#include "store/attachstore/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/fsio.h"

namespace veltrani::store::attachstore {
namespace {

std::unexpected<CopyError> io_failure(core::IoError e) { return std::unexpected(CopyError{CopyError::Kind::Io, e}); }

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

// Fetched once: an implicit fetch on every start costs more than hashing a
// small file.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in SHA-256 when the fetch gives nothing.
  EVP_DigestInit_ex(ctx_.get(), kSha256 != nullptr ? kSha256 : EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

// Finalises the context, so it is called once, after the last update. Each byte gives its high
// digit first: 0x89 becomes "89".
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::expected<Copied, CopyError> copy_hashed(int source, const std::filesystem::path& destination,
                                             std::uint64_t limit) {
  auto copied = copy_unflushed(source, destination, limit);
  if (!copied) return std::unexpected(copied.error());
  if (::fsync(copied->file.get()) != 0) return io_failure(core::IoError::last());
  // release() gives up ownership first, so the descriptor is not closed a second time and a close
  // error can be reported.
  if (::close(copied->file.release()) != 0) return io_failure(core::IoError::last());
  return std::move(copied->copied);
}

std::expected<Unflushed, CopyError> copy_unflushed(int source, const std::filesystem::path& destination,
                                                   std::uint64_t limit) {
  // O_NOFOLLOW refuses a link at the destination instead of writing through it.
  core::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return io_failure(core::IoError::last());

  Copied copied;
  Sha256 sha;
  // One block per thread, reused by every copy (a folder copies thousands).
  thread_local const std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    ssize_t n = ::read(source, block.get(), kCopyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(core::IoError::last());
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    copied.size += len;
    // The limit is inclusive, and a block that passes it is dropped before being hashed or
    // written.
    if (copied.size > limit) return std::unexpected(CopyError{CopyError::Kind::TooLarge, {}});
    if (copied.head.size() < kHeadBytes) {
      copied.head.append(block.get(), std::min(len, kHeadBytes - copied.head.size()));
    }
    sha.update(std::string_view(block.get(), len));
    if (auto w = core::fsio::write_all(out.get(), std::string_view(block.get(), len)); !w) return io_failure(w.error());
  }
  copied.digest = sha.hex();
  return Unflushed{std::move(copied), std::move(out)};
}

std::expected<Copied, CopyError> copy_hashed(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, std::uint64_t limit) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the type is then checked on
  // the descriptor itself, so the file checked is the file copied.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return io_failure(core::IoError::last());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return io_failure(core::IoError::last());
  if (!S_ISREG(st.st_mode)) return io_failure(core::IoError::from_errno(EINVAL));
  return copy_hashed(in.get(), destination, limit);
}

}  // namespace veltrani::store::attachstore
