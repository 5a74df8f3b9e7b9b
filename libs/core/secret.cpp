/*
 * Makes, moves, compares and erases token text; destruction and move assignment both go through
 * wipe(), which overwrites the current characters before it empties the string.
 */
#include "core/secret.h"

#include <openssl/crypto.h>

namespace veltrani::core {

std::expected<Secret, IoError> Secret::random_32(RandomSource& random) {
  auto hex = random_hex(random, 32);
  if (!hex) return std::unexpected(hex.error());
  Secret s(std::move(*hex));
  OPENSSL_cleanse(hex->data(), hex->size());
  return s;
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  // The overwrite must come before clear(), after which size() is 0 and nothing would be covered.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

bool Secret::ct_eq(std::string_view presented) const {
  // CRYPTO_memcmp reads text_.size() bytes from both sides, so unequal lengths must leave first.
  if (presented.size() != text_.size()) return false;
  // CRYPTO_memcmp touches every byte whatever the first difference.
  return CRYPTO_memcmp(presented.data(), text_.data(), text_.size()) == 0;
}

}  // namespace veltrani::core
