/*
 * Turns random bytes into sign-in values and identifiers, and converts between bytes and unpadded
 * base64url text. The three random functions share one path: draw fills a fixed-size array or
 * gives an error text, and that text is handed on unchanged before any formatting starts. The
 * functions keep no state between calls, so their order does not matter. b64url_decode accepts
 * just the spelling that b64url_encode produces for the same bytes.
 */
#include "providers/chatgpt/pkce.h"

#include <array>
#include <chrono>
#include <cstddef>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace veltrani::providers::chatgpt::pkce {

namespace {

// The position of a symbol is its 6-bit value, so value_of must change together with this order.
// Lookups are masked with 63 and never reach the closing NUL.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

template <std::size_t N>
std::expected<std::array<unsigned char, N>, std::string> draw(core::RandomSource& random) {
  std::array<unsigned char, N> bytes{};
  if (auto ok = random.fill(std::as_writable_bytes(std::span(bytes))); !ok)
    return std::unexpected(fmt::format("OS RNG failed: {}", ok.error().message()));
  return bytes;
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string b64url_encode(std::span<const unsigned char> bytes) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, with four zero bits at the end: 0xFF becomes 63 and 48, written
  // "_w".
  if (rest == 1) {
    const unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::expected<std::string, std::string> b64url_decode(std::string_view text) {
  auto fail = [](std::string_view why) { return std::unexpected(fmt::format("invalid base64url: {}", why)); };
  // Whole bytes leave 0, 2 or 3 symbols after the groups of four; a single one holds 6 bits, too
  // few for a byte.
  if (text.size() % 4 == 1) return fail("invalid length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') return fail(fmt::format("padding at offset {}", i));
    const int v = value_of(text[i]);
    if (v < 0) return fail(fmt::format("invalid symbol at offset {}", i));
    // Old bits run off the top of acc without harm, since unsigned shifts wrap and at most 6
    // unread bits are carried between symbols.
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("non-canonical trailing bits");
  return out;
}

std::expected<std::string, std::string> random_b64url_32(core::RandomSource& random) {
  auto bytes = draw<32>(random);
  if (!bytes) return std::unexpected(bytes.error());
  return b64url_encode(*bytes);
}

std::string challenge_s256(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return b64url_encode(digest);
}

std::expected<std::string, std::string> mint_urn_uuid(core::RandomSource& random) {
  auto drawn = draw<16>(random);
  if (!drawn) return std::unexpected(drawn.error());
  auto& b = *drawn;
  // Fixes the version digit and keeps the low four bits: 0xAB becomes 0x4B. The next line sets the
  // variant, so 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out = "urn:uuid:";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::expected<std::string, std::string> mint_id(std::string_view prefix, core::RandomSource& random) {
  auto bytes = draw<12>(random);
  if (!bytes) return std::unexpected(bytes.error());
  return fmt::format("{}_{}", prefix, b64url_encode(*bytes));
}

std::uint64_t now_ms(const core::Clock& clock) {
  using namespace std::chrono;
  const auto since = clock.now().time_since_epoch();
  // Tested before the cast, which would turn a negative count into a huge time.
  if (since.count() < 0) return 0;
  // system_clock's nanoseconds never reach 2^64 ms; the cast cannot overflow.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace veltrani::providers::chatgpt::pkce
