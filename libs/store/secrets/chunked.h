// A backend that lets values outgrow what one keyring item should hold.
// A value of up to `limit` bytes is one plain item. A longer one (or one
// that could be mistaken for a manifest) is cut into chunk items
// "{account}#{slot}{k}" (k from 1), and the account's own item holds the
// manifest "veltrani-chunked:v1:{slot}:{count}:{digest16}".
//
// Two slots, "a" and "b", alternate: a new value is written completely in
// the slot the current manifest does not use, then the manifest switches,
// then the old chunks go. An interrupted write therefore leaves the
// previous value readable. Reads fail (never return a wrong value) when a
// chunk is missing, the joined chunks do not match the digest, or the
// manifest is malformed. Writers of this backend take turns, so two writes
// of one entry cannot interleave their chunks.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/secrets/secret_backend.h"

namespace veltrani::store {

class Chunked : public SecretBackend {
 public:
  static constexpr std::string_view kManifestPrefix = "veltrani-chunked:v1:";
  static constexpr std::size_t kMaxChunks = 64;

  struct Manifest {
    char slot = 'a';  // 'a' or 'b'
    std::size_t count = 0;
    std::string digest;
  };

  Chunked(std::shared_ptr<SecretBackend> inner, std::size_t limit);

  // Nothing for a plain value; Unreadable "malformed chunk manifest" for
  // text with the prefix that is not a manifest.
  static std::expected<std::optional<Manifest>, SecretError> parse(std::string_view account, std::string_view text);

  std::string debug() const override;
  std::expected<std::optional<std::string>, SecretError> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                       std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view service, std::string_view account) override;
  // The inner backend's name.
  std::string_view name() const override { return inner_->name(); }

 private:
  // Removes chunks 1..count of a superseded slot; failures are only logged.
  void drop_parts(std::string_view service, std::string_view account, std::size_t count, char slot);

  std::shared_ptr<SecretBackend> inner_;
  std::size_t limit_;
  std::mutex write_mutex_;
};

namespace chunked {

// SHA-256 of the value; its first 8 bytes as 16 lower-case hex characters.
std::string digest16(std::string_view value);

// Consecutive pieces of at most `limit` bytes that never cut a UTF-8
// character. Where one character is longer than the limit, that piece holds
// the whole character (the only way to make progress).
std::vector<std::string_view> split(std::string_view value, std::size_t limit);

// "{account}#{slot}{k}".
std::string chunk_account(std::string_view account, char slot, std::size_t k);

}  // namespace chunked
}  // namespace veltrani::store
