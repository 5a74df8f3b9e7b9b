/*
 * Stores a long value as several keyring items plus a manifest that names their slot, count and
 * digest. set cuts the value with split, writes the chunks into the slot the current manifest does
 * not use, and then replaces the account's own item, which is the moment the new value takes
 * effect. get reads that item first and follows the manifest, checking the joined chunks against
 * the digest. set and remove hold write_mutex_ from reading the old manifest to their last change;
 * get takes no lock and relies on its checks.
 */
#include "store/secrets/chunked.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <utility>

#include "logging/log.h"

namespace veltrani::store {

namespace chunked {

std::string digest16(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(value.data(), value.size(), md, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // Two characters for each of the first 8 bytes, high half first: the byte 0x3f becomes "3f".
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

namespace {
// UTF-8 continuation bytes have 10 as their top two bits. The end of the text counts as no
// continuation, so a cut there is allowed.
bool continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}
}  // namespace

// The pieces are views into value and must not outlive it. With a limit of 2, "a" followed by a
// two-byte character first tries to end at 2, finds itself inside the character and steps back to
// 1; the character then makes the second piece. An empty value gives no pieces.
std::vector<std::string_view> split(std::string_view value, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = start + std::min(limit, value.size() - start);
    while (end > start && continuation(value, end)) --end;
    // Stepping back reached the start, as with a three-byte character and a limit of 2. An empty
    // piece here would loop for ever.
    if (end == start) {
      // One character longer than the limit: take it whole.
      end = start + 1;
      while (continuation(value, end)) ++end;
    }
    pieces.push_back(value.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Account "chatgpt/tokens", slot 'a' and k 2 give "chatgpt/tokens#a2".
std::string chunk_account(std::string_view account, char slot, std::size_t k) {
  return fmt::format("{}#{}{}", account, slot, k);
}

}  // namespace chunked

namespace {

constexpr std::string_view kTarget = "store::secrets";

// Must stay in step with parse, which takes the same three fields apart at the colons.
std::string manifest_text(char slot, std::size_t count, std::string_view digest) {
  return fmt::format("{}{}:{}:{}", Chunked::kManifestPrefix, slot, count, digest);
}

// The failures after which nothing may be written: the keyring itself is
// not usable, as opposed to one unreadable item.
bool blocks_writing(const SecretError& e) { return !e.is<SecretError::Unreadable>(); }

}  // namespace

Chunked::Chunked(std::shared_ptr<SecretBackend> inner, std::size_t limit) : inner_(std::move(inner)), limit_(limit) {}

std::string Chunked::debug() const {
  return fmt::format("Chunked {{ inner: {}, limit: {} }}", inner_->debug(), limit_);
}

std::expected<std::optional<Chunked::Manifest>, SecretError> Chunked::parse(std::string_view account,
                                                                           std::string_view text) {
  if (text.size() < kManifestPrefix.size() || !text.starts_with(kManifestPrefix)) {
    return std::optional<Manifest>();
  }
  auto malformed = [&] { return std::unexpected(SecretError::unreadable(std::string(account), "malformed chunk manifest")); };
  std::string_view rest = text.substr(kManifestPrefix.size());
  std::size_t first = rest.find(':');
  if (first == std::string_view::npos) return malformed();
  std::size_t second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return malformed();
  std::string_view slot = rest.substr(0, first);
  std::string_view count_text = rest.substr(first + 1, second - first - 1);
  std::string_view digest = rest.substr(second + 1);
  // Compared as whole text, so an empty or longer slot field is refused and slot[0] below exists.
  if (slot != "a" && slot != "b") return malformed();
  // from_chars takes no plus sign, so "+3" is read as 3 by dropping it first.
  if (count_text.starts_with('+')) count_text.remove_prefix(1);
  std::size_t count = 0;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // A number followed by anything else, such as "3x", stops from_chars early and is refused, as is
  // one too large for size_t.
  if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size()) return malformed();
  // The upper bound also limits how many items get and remove will ask for on the word of a
  // manifest.
  if (count < 1 || count > kMaxChunks) return malformed();
  // Just the length is checked here; the characters are compared in get.
  if (digest.size() != 16) return malformed();
  return std::optional<Manifest>(Manifest{slot[0], count, std::string(digest)});
}

std::expected<std::optional<std::string>, SecretError> Chunked::get(std::string_view service,
                                                                    std::string_view account) {
  auto item = inner_->get(service, account);
  // Errors and absent items go back as they are; a present one may be a plain value or a manifest.
  if (!item || !item->has_value()) return item;
  auto manifest = parse(account, **item);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!manifest->has_value()) return item;
  const Manifest& m = **manifest;
  std::string joined;
  for (std::size_t k = 1; k <= m.count; ++k) {
    auto chunk = inner_->get(service, chunked::chunk_account(account, m.slot, k));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!chunk->has_value()) {
      return std::unexpected(
          SecretError::unreadable(std::string(account), fmt::format("chunk {} of {} is missing", k, m.count)));
    }
    joined += **chunk;
  }
  // Catches what the count cannot: every chunk is there, but one of them belongs to another value
  // or was changed.
  if (chunked::digest16(joined) != m.digest) {
    return std::unexpected(SecretError::unreadable(std::string(account), "the chunks do not match their manifest"));
  }
  return std::optional<std::string>(std::move(joined));
}

std::expected<void, SecretError> Chunked::set(std::string_view service, std::string_view account,
                                              std::string_view value) {
  // Held from here to the end, because two writers that read the same old manifest would pick the
  // same slot and mix their chunks.
  std::lock_guard lock(write_mutex_);
  std::optional<Manifest> old;
  if (auto item = inner_->get(service, account); !item) {
    // An unreadable item does not stop the write, and neither does a malformed manifest below.
    // Either leaves old empty, so a damaged entry can be replaced by a new value.
    if (blocks_writing(item.error())) return std::unexpected(std::move(item.error()));
  } else if (item->has_value()) {
    if (auto parsed = parse(account, **item); parsed) old = std::move(*parsed);
  }

  // A short value that starts with the manifest prefix is chunked too, since get would otherwise
  // take it for a manifest.
  if (value.size() <= limit_ && !value.starts_with(kManifestPrefix)) {
    if (auto ok = inner_->set(service, account, value); !ok) return ok;
    // Comes after the plain item has replaced the manifest; until then readers still need the old
    // chunks.
    if (old) drop_parts(service, account, old->count, old->slot);
    return {};
  }

  std::vector<std::string_view> pieces = chunked::split(value, limit_);
  // The number of pieces decides, not the size, because a piece that stops before a character can
  // be shorter than the limit. Nothing has been written at this point.
  if (pieces.size() > kMaxChunks) {
    return std::unexpected(SecretError::too_large(std::string(account), value.size(), kMaxChunks * limit_));
  }
  // An old manifest in 'a' gives 'b'; one in 'b', or none at all, gives 'a'.
  const char slot = (old && old->slot == 'a') ? 'b' : 'a';

  // Leftovers of an interrupted earlier write in this slot would otherwise
  // sit beside the new chunks for ever.
  for (std::size_t k = 1; k <= kMaxChunks; ++k) {
    std::string chunk = chunked::chunk_account(account, slot, k);
    auto found = inner_->get(service, chunk);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->has_value()) break;
    if (auto ok = inner_->remove(service, chunk); !ok) return ok;
  }
  for (std::size_t k = 1; k <= pieces.size(); ++k) {
    if (auto ok = inner_->set(service, chunked::chunk_account(account, slot, k), pieces[k - 1]); !ok) return ok;
  }
  // Written last: until this succeeds the account's item still leads to the previous value, so a
  // failure above leaves that value in place. The digest is of the whole value, as get computes it
  // after joining.
  if (auto ok = inner_->set(service, account, manifest_text(slot, pieces.size(), chunked::digest16(value))); !ok) {
    return ok;
  }
  if (old) drop_parts(service, account, old->count, old->slot);
  return {};
}

std::expected<void, SecretError> Chunked::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(write_mutex_);
  auto item = inner_->get(service, account);
  if (!item) {
    if (blocks_writing(item.error())) return std::unexpected(std::move(item.error()));
  } else if (item->has_value()) {
    // A plain value or a malformed manifest names no chunks, so the account's item alone is
    // removed below.
    if (auto parsed = parse(account, **item); parsed && parsed->has_value()) {
      const Manifest& m = **parsed;
      for (std::size_t k = 1; k <= m.count; ++k) {
        // The chunks go before the manifest, which is the record of which ones exist. If one
        // cannot be removed, the manifest stays and still names them.
        if (auto ok = inner_->remove(service, chunked::chunk_account(account, m.slot, k)); !ok) return ok;
      }
    }
  }
  return inner_->remove(service, account);
}

// Called once the account's item no longer refers to these chunks. The new value is already
// complete by then, so a failure is logged, the loop goes on and the write still counts as done.
void Chunked::drop_parts(std::string_view service, std::string_view account, std::size_t count, char slot) {
  for (std::size_t k = 1; k <= count; ++k) {
    if (auto ok = inner_->remove(service, chunked::chunk_account(account, slot, k)); !ok) {
      logging::warn(kTarget, "could not remove a superseded keychain chunk",
                    {{"account", account}, {"error", ok.error().message()}});
    }
  }
}

}  // namespace veltrani::store
