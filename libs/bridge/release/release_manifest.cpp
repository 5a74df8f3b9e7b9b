/*
 * Checks a release manifest against one pinned OpenPGP key and then reads it. A key is unwrapped
 * from armor or taken as binary, split into its first packet, and accepted only if its SHA-1
 * fingerprint equals the pinned text. A detached signature takes the same path through the armor
 * and packet readers; its fields are checked one by one before OpenSSL verifies it over the
 * manifest bytes. Only then is the manifest parsed as JSON. Input that does not fit the narrow
 * accepted form (version 4, RSA, definite lengths) ends in an error.
 */
#include "bridge/release/release_manifest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"

namespace veltrani::bridge::release {

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::KeyMalformed: return "signing key is malformed: " + detail;
    // For this kind `detail` holds the fingerprint computed from the key and `pinned` the expected
    // one in normalised form.
    case Kind::FingerprintMismatch: return "signing key fingerprint " + detail + " is not the pinned " + pinned;
    case Kind::SignatureMalformed: return "signature is malformed or unsupported: " + detail;
    case Kind::WrongSigner: return "signature was not made by the pinned release key";
    case Kind::BadSignature: return "signature does not verify against the pinned release key";
    case Kind::ManifestMalformed: return "signed manifest is malformed: " + detail;
  }
  // Reached only if `kind` holds none of the listed values; the text then still reports a refusal.
  return "signature does not verify against the pinned release key";
}

namespace release_manifest {
namespace {

using Reason = std::string_view;
using Fail = std::unexpected<Reason>;

// `char` may be signed. Without this step a byte such as 0x99 would be sign-extended and spoil the
// shifts and comparisons that use it.
std::uint8_t u8(char c) { return static_cast<std::uint8_t>(c); }

// Big-endian, for at most four bytes; more would push the first ones out of the 32 bits. The bytes
// 01 02 give 258.
std::uint32_t be(std::string_view bytes) {
  std::uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | u8(c);
  return v;
}

// The free function is a template argument, so the deleter holds no state and each alias below is
// tied to the one function that fits its type.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;

const unsigned char* data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// `body` and `rest` are views into the bytes given to `first_packet`, so that buffer must outlive
// the packet.
struct Packet {
  std::uint8_t tag = 0;
  std::string_view body;
  std::string_view rest;
};

// The first packet's header and body; the same rules for key and signature.
// The reason is a string of its own, not a view: g++ 12 at -O1 under
// ThreadSanitizer read the error of an expected<Packet, string_view> with
// the view's pointer as its length (DEVELOPERS.md, traps).
std::expected<Packet, std::string> first_packet(std::string_view bytes) {
  using Fail = std::unexpected<std::string>;
  if (bytes.empty()) return Fail("truncated");
  const std::uint8_t first = u8(bytes[0]);
  // The top bit is set in every OpenPGP packet header. Armored text starts with "-" (0x2D), where
  // it is clear.
  if (!(first & 0x80)) return Fail("not a binary OpenPGP packet (armored input is not accepted)");
  Reader r(bytes.substr(1));
  Packet p;
  std::uint64_t length = 0;
  // The 0x40 bit selects the newer header form: six bits of tag, then a length whose first octet
  // tells how many octets it takes.
  if (first & 0x40) {
    p.tag = first & 0x3F;
    auto l1 = r.octet();
    if (!l1) return Fail("truncated");
    if (*l1 < 192) {
      length = *l1;
    } else if (*l1 <= 223) {
      auto l2 = r.octet();
      if (!l2) return Fail("truncated");
      // Two octets cover 192 to 8383, continuing where one octet stops. For example 197 and 10
      // give 5 * 256 + 10 + 192 = 1482.
      length = (std::uint64_t(*l1) - 192) * 256 + *l2 + 192;
    } else if (*l1 == 255) {
      auto four = r.take(4);
      if (!four) return Fail("truncated");
      length = be(*four);
    } else {
      // First octets 224 to 254 announce a body sent in pieces. Refusing them keeps `body` one
      // contiguous view.
      return Fail("partial body lengths are not accepted");
    }
  } else {
    // The older form has four bits of tag and two that choose a length of 1, 2 or 4 octets. The
    // header 0x99 gives tag 6 (a public key) and type 1, so two length octets follow.
    p.tag = (first >> 2) & 0x0F;
    const int type = first & 0x03;
    if (type == 3) return Fail("indeterminate packet lengths are not accepted");
    auto octets = r.take(type == 0 ? 1 : type == 1 ? 2 : 4);
    if (!octets) return Fail("truncated");
    length = be(*octets);
  }
  // The declared length is checked against what is really there, so an oversized one ends as
  // "truncated" and does not read past the input.
  auto body = r.take(length);
  if (!body) return Fail("truncated");
  p.body = *body;
  p.rest = r.rest();
  return p;
}

// Brings a pinned fingerprint into the form `hex` produces: "ab cd" becomes "ABCD". Only white
// space is dropped, so separators such as colons stay and make the comparison fail.
std::string normalised(std::string_view pinned) {
  std::string out;
  for (char c : pinned) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

ManifestError key_error(Reason r) { return {ManifestError::Kind::KeyMalformed, std::string(r), {}}; }
ManifestError sig_error(Reason r) { return {ManifestError::Kind::SignatureMalformed, std::string(r), {}}; }

// Only the end of a line is trimmed. This lets armor with CR LF line ends match, while an indented
// line keeps its leading blanks.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Builds a public key from the raw big-endian modulus and exponent; null on any failure. The
// builder keeps pointers to `n` and `e` until `OSSL_PARAM_BLD_to_param` runs, so both numbers must
// stay alive up to that call.
Pkey rsa_key(std::string_view n_bytes, std::string_view e_bytes) {
  Bn n(BN_bin2bn(data(n_bytes), static_cast<int>(n_bytes.size()), nullptr));
  Bn e(BN_bin2bn(data(e_bytes), static_cast<int>(e_bytes.size()), nullptr));
  if (!n || !e) return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // From here the returned pointer owns the key; the early returns above leave nothing to free by
  // hand.
  return Pkey(out);
}

// Counts the bits of the first byte and eight for each later one: 01 00 gives 1 + 8 = 9. A leading
// zero byte adds nothing, so 00 FF gives 8, and `mpi` relies on this to notice padding.
int bit_length(std::string_view big_endian) {
  if (big_endian.empty()) return 0;
  int top = 0;
  for (std::uint8_t b = u8(big_endian[0]); b; b >>= 1) ++top;
  return static_cast<int>((big_endian.size() - 1) * 8) + top;
}

std::string field_type_error(std::string_view name, std::string_view wanted) {
  return fmt::format("field \"{}\" must be {}", name, wanted);
}

// Walks the members once, with a flag for each known key to refuse a repeat and to find a missing
// one at the end. Unknown keys are ignored. "size" may be absent or null, and both leave it empty.
std::expected<PlatformEntry, std::string> read_entry(std::string_view platform, const core::Json& value) {
  if (!value.is_object()) return std::unexpected(fmt::format("platform \"{}\" is not an object", platform));
  PlatformEntry entry;
  bool checksum = false, binary = false, size = false;
  for (const auto& [key, item] : value.items()) {
    const auto seen = [&](bool& flag) -> std::expected<void, std::string> {
      if (flag) return std::unexpected(fmt::format("duplicate field \"{}\" in platform \"{}\"", key, platform));
      flag = true;
      return {};
    };
    if (key == "checksum") {
      if (auto s = seen(checksum); !s) return std::unexpected(s.error());
      if (!item.is_string()) return std::unexpected(field_type_error("checksum", "a text"));
      entry.checksum = item.get<std::string>();
    } else if (key == "binary") {
      if (auto s = seen(binary); !s) return std::unexpected(s.error());
      if (!item.is_string()) return std::unexpected(field_type_error("binary", "a text"));
      entry.binary = item.get<std::string>();
    } else if (key == "size") {
      if (auto s = seen(size); !s) return std::unexpected(s.error());
      if (item.is_null()) {
        entry.size.reset();
      } else if (item.is_number_unsigned()) {
        entry.size = item.get<std::uint64_t>();
      } else if (item.is_number_integer() && item.get<std::int64_t>() >= 0) {
        entry.size = static_cast<std::uint64_t>(item.get<std::int64_t>());
      } else {
        return std::unexpected(field_type_error("size", "an unsigned 64-bit number or null"));
      }
    }
  }
  if (!checksum) return std::unexpected(fmt::format("missing field \"checksum\" in platform \"{}\"", platform));
  if (!binary) return std::unexpected(fmt::format("missing field \"binary\" in platform \"{}\"", platform));
  return entry;
}

}  // namespace

// The error views a string literal, so it stays valid after the reader and its input are gone.
std::expected<std::uint8_t, std::string_view> Reader::octet() {
  if (rest_.empty()) return Fail("truncated");
  const std::uint8_t b = u8(rest_[0]);
  rest_.remove_prefix(1);
  return b;
}

// Takes all `n` bytes or none: on failure the position does not move.
std::expected<std::string_view, std::string_view> Reader::take(std::size_t n) {
  if (rest_.size() < n) return Fail("truncated");
  auto out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

// Reads a number stored as a two-octet bit count and its bytes. A count of 9 needs (9 + 7) / 8 = 2
// bytes; 01 00 has exactly 9 bits and passes, 00 FF has 8 and is refused. Each number thus has one
// accepted form, and its first byte is never zero.
std::expected<std::string_view, std::string_view> Reader::mpi() {
  if (rest_.size() < 2) return Fail("truncated");
  const std::size_t bits = (std::size_t(u8(rest_[0])) << 8) | u8(rest_[1]);
  if (bits == 0) return Fail("empty MPI");
  const std::size_t len = (bits + 7) / 8;
  // The subtraction cannot wrap, because at least two bytes were found above.
  if (rest_.size() - 2 < len) return Fail("truncated");
  auto value = rest_.substr(2, len);
  if (static_cast<std::size_t>(bit_length(value)) != bits) return Fail("non-canonical MPI");
  rest_.remove_prefix(2 + len);
  return value;
}

// Each byte enters at bits 16 to 23 and is shifted out bit by bit. The polynomial has bit 24 set
// itself, so the XOR clears the bit that was shifted there and the value stays within 24 bits.
std::uint32_t crc24(std::string_view bytes) {
  std::uint32_t crc = 0xB704CE;
  for (char c : bytes) {
    crc ^= std::uint32_t(u8(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// Twenty bytes become 40 upper-case digits without separators. `normalised` has to yield the same
// form, since the two texts are compared directly.
std::string hex(const Fingerprint& fingerprint) {
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : fingerprint) out += fmt::format("{:02X}", b);
  return out;
}

// Accepts one spelling for each byte string: whole groups of four, no white space, padding only at
// the end. An empty text decodes to an empty string.
std::optional<std::string> base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as padding only in the third or fourth place of the last group; elsewhere
      // `value` rejects it like any foreign character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four letters of six bits make three bytes. "QQ==" gives 0x410000 and so the single byte
    // 0x41; "QR==" gives 0x411000, whose leftover bits are not zero, and is refused.
    const std::uint32_t triple = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    // Bits that padding leaves unused must be zero, or two texts would
    // decode to the same bytes.
    if (pad == 1 && (triple & 0xFF)) return std::nullopt;
    if (pad == 2 && (triple & 0xFFFF)) return std::nullopt;
    out += static_cast<char>(triple >> 16);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

// Splits the text into lines and goes through them in strict order: BEGIN, headers, an empty line,
// body, optional checksum, END. Text before BEGIN is refused, as is anything but blank lines after
// END.
std::expected<std::string, std::string_view> dearmor(std::string_view input, std::string_view label) {
  if (!core::utf8::is_valid(input)) return Fail("armor is not text");
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const auto lf = input.find('\n', pos);
    lines.push_back(trim_line(input.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos)));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
    // A final line feed ends the last line; it does not start another.
    if (pos == input.size()) break;
  }
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  if (input.empty() || lines.front() != begin) return Fail("not the expected armored block");
  std::size_t i = 1;
  // The empty line that ends the headers is required even when there are none. Without it the
  // first body line is taken for a header and fails for lack of ": ".
  for (;; ++i) {
    if (i >= lines.size()) return Fail("truncated armor");
    if (lines[i].empty()) break;
    if (lines[i].find(": ") == std::string_view::npos) return Fail("malformed armor header");
  }
  ++i;
  std::string body64;
  std::optional<std::string_view> checksum;
  for (;; ++i) {
    if (i >= lines.size()) return Fail("armor has no END line");
    const auto line = lines[i];
    if (line == end) break;
    if (line.empty()) continue;
    // A leading "=" marks the checksum, so padding of the body must not stand at the start of a
    // line. The END line has to follow at once.
    if (line.front() == '=') {
      checksum = line.substr(1);
      ++i;
      if (i >= lines.size()) return Fail("armor has no END line");
      if (lines[i] != end) return Fail("data after the armor checksum");
      break;
    }
    // Lines are joined before decoding, so a group of four may run across a line break.
    body64 += line;
  }
  for (++i; i < lines.size(); ++i) {
    if (!lines[i].empty()) return Fail("trailing data after the armor block");
  }
  auto body = base64_strict(body64);
  if (!body) return Fail("armor body is not base64");
  // The checksum may be missing, but one that is present must be correct. It catches damage in
  // transfer; the signature is what proves the origin.
  if (checksum) {
    auto sum = base64_strict(*checksum);
    if (!sum) return Fail("armor checksum is not base64");
    if (sum->size() != 3 || be(*sum) != crc24(*body)) return Fail("armor checksum mismatch");
  }
  if (body->empty()) return Fail("empty armor body");
  return std::move(*body);
}

// The top bit of the first byte decides: set means binary packets, which are copied as they are,
// otherwise armor is expected. Empty input goes to `dearmor`, which refuses it.
std::expected<std::string, std::string_view> packets(std::string_view input, std::string_view label) {
  if (!input.empty() && (u8(input[0]) & 0x80)) return std::string(input);
  return dearmor(input, label);
}

// Collects the few facts that `verify_detached` needs from one subpacket area. `hashed` tells
// whether the signature covers the area, and the rules are stricter for that one. When a subpacket
// repeats, the last one counts.
std::expected<SubpacketFacts, std::string_view> scan_subpackets(std::string_view area, bool hashed) {
  SubpacketFacts facts;
  Reader r(area);
  while (!r.rest().empty()) {
    const std::uint8_t first = *r.octet();
    std::uint64_t length = 0;
    if (first < 192) {
      length = first;
    } else if (first < 255) {
      auto second = r.octet();
      if (!second) return Fail("truncated");
      length = (std::uint64_t(first) - 192) * 256 + *second + 192;
    } else {
      auto four = r.take(4);
      if (!four) return Fail("truncated");
      length = be(*four);
    }
    // The length includes the type octet, so zero would leave no type to read below.
    if (length == 0) return Fail("empty subpacket");
    auto sub = r.take(length);
    if (!sub) return Fail("truncated");
    // The top bit of the type octet is the critical flag, and the other seven are the type.
    const std::uint8_t type = u8((*sub)[0]) & 0x7F;
    const bool critical = u8((*sub)[0]) & 0x80;
    const std::string_view body = sub->substr(1);
    switch (type) {
      case 2:
        // A creation time counts only where the signature covers it. One of the wrong size is
        // passed over, and the caller then refuses the signature for having none.
        if (hashed && body.size() == 4) facts.creation_time = true;
        break;
      case 16: {
        if (body.size() != 8) return Fail("issuer key id length");
        std::array<std::uint8_t, 8> id{};
        for (std::size_t k = 0; k < 8; ++k) id[k] = u8(body[k]);
        facts.issuer_key_id = id;
        break;
      }
      case 33: {
        // One octet for the key version and 20 for the fingerprint; the version must be 4, as for
        // the key itself.
        if (body.size() != 21 || u8(body[0]) != 4) return Fail("unsupported issuer fingerprint");
        Fingerprint fp{};
        for (std::size_t k = 0; k < 20; ++k) fp[k] = u8(body[k + 1]);
        facts.issuer_fingerprint = fp;
        break;
      }
      default:
        // The critical flag means that a reader who does not know the type must not accept the
        // signature. Outside the hashed area unknown types are ignored.
        if (hashed && critical) return Fail("unknown critical subpacket");
    }
  }
  return facts;
}

// Requires "version" and "platforms" and ignores other top-level keys. The first bad platform
// entry fails the whole manifest, so a caller never gets a partial list.
std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  ReleaseManifest out;
  bool version = false, platforms = false;
  for (const auto& [key, item] : parsed->items()) {
    if (key == "version") {
      if (version) return std::unexpected(std::string("duplicate field \"version\""));
      version = true;
      if (!item.is_string()) return std::unexpected(field_type_error("version", "a text"));
      out.version = item.get<std::string>();
    } else if (key == "platforms") {
      if (platforms) return std::unexpected(std::string("duplicate field \"platforms\""));
      platforms = true;
      if (!item.is_object()) return std::unexpected(field_type_error("platforms", "an object"));
      for (const auto& [name, entry_json] : item.items()) {
        auto entry = read_entry(name, entry_json);
        if (!entry) return std::unexpected(entry.error());
        out.platforms.insert_or_assign(name, std::move(*entry));
      }
    }
  }
  if (!version) return std::unexpected(std::string("missing field \"version\""));
  if (!platforms) return std::unexpected(std::string("missing field \"platforms\""));
  return out;
}

std::expected<ReleaseManifest, ManifestError> verify_manifest(const ReleaseSigningKey& key, std::string_view manifest,
                                                              std::string_view signature) {
  // The signature is checked first, over the same bytes that are parsed next; a manifest that
  // fails it never reaches the JSON parser.
  if (auto held = key.verify_detached(manifest, signature); !held) return std::unexpected(held.error());
  auto read = parse_manifest(manifest);
  if (!read) return std::unexpected(ManifestError{ManifestError::Kind::ManifestMalformed, read.error(), {}});
  return std::move(*read);
}

}  // namespace release_manifest

using release_manifest::Reader;

// For a version 4 key the id is the last 8 of the 20 fingerprint bytes, here 12 to 19.
std::array<std::uint8_t, 8> ReleaseSigningKey::key_id() const {
  std::array<std::uint8_t, 8> id{};
  for (std::size_t k = 0; k < 8; ++k) id[k] = fingerprint_[12 + k];
  return id;
}

// Returns a key only after its computed fingerprint has matched the pin, so `verify_detached` can
// rely on that for a key made here.
std::expected<ReleaseSigningKey, ManifestError> ReleaseSigningKey::from_packets(std::string_view key,
                                                                                std::string_view pinned_fingerprint) {
  using E = std::unexpected<ManifestError>;
  auto bytes = release_manifest::packets(key, "PGP PUBLIC KEY BLOCK");
  if (!bytes) return E(release_manifest::key_error(bytes.error()));
  auto packet = release_manifest::first_packet(*bytes);
  if (!packet) return E(release_manifest::key_error(packet.error()));
  // Only the first packet is used. User ids, subkeys and whatever else follows are not looked at.
  if (packet->tag != 6) return E(release_manifest::key_error("first packet is not a public key"));
  Reader r(packet->body);
  auto version = r.octet();
  if (!version) return E(release_manifest::key_error(version.error()));
  if (*version != 4) return E(release_manifest::key_error("only v4 keys are supported"));
  // The creation time is not judged, but it is part of the body and so of the fingerprint.
  auto created = r.take(4);
  if (!created) return E(release_manifest::key_error(created.error()));
  auto algorithm = r.octet();
  if (!algorithm) return E(release_manifest::key_error(algorithm.error()));
  if (*algorithm != 1 && *algorithm != 3) return E(release_manifest::key_error("not an RSA key"));
  auto n = r.mpi();
  if (!n) return E(release_manifest::key_error(n.error()));
  auto e = r.mpi();
  if (!e) return E(release_manifest::key_error(e.error()));
  const std::string_view body = packet->body;
  // The hashed prefix below has two octets for the length, so a longer body cannot be expressed.
  if (body.size() > 65'535) return E(release_manifest::key_error("key too long"));
  std::string hashed;
  hashed.reserve(3 + body.size());
  // The fingerprint is the SHA-1 of 0x99, the two-octet body length and the whole body; a body of
  // 269 bytes is preceded by 99 01 0D. The header is rebuilt, so the form it had in the input
  // makes no difference.
  hashed += static_cast<char>(0x99);
  hashed += static_cast<char>(body.size() >> 8);
  hashed += static_cast<char>(body.size() & 0xFF);
  hashed += body;
  ReleaseSigningKey out;
  unsigned int length = 0;
  if (!EVP_Digest(hashed.data(), hashed.size(), out.fingerprint_.data(), &length, EVP_sha1(), nullptr) ||
      length != 20) {
    return E(release_manifest::key_error("truncated"));
  }
  const std::string actual = release_manifest::hex(out.fingerprint_);
  std::string pinned = release_manifest::normalised(pinned_fingerprint);
  if (pinned != actual) return E(ManifestError{ManifestError::Kind::FingerprintMismatch, actual, std::move(pinned)});
  // Copied, because `n` and `e` are views into `bytes`, which ends with this function.
  out.n_ = std::string(*n);
  out.e_ = std::string(*e);
  return out;
}

// Reads and checks the whole packet, then the named signer, and runs the RSA check last. Errors
// before that check say what was wrong with the form; failures from the key size check on are all
// reported as BadSignature.
std::expected<void, ManifestError> ReleaseSigningKey::verify_detached(std::string_view message,
                                                                      std::string_view signature) const {
  using E = std::unexpected<ManifestError>;
  const auto bad = [](std::string_view reason) { return E(release_manifest::sig_error(reason)); };
  auto bytes = release_manifest::packets(signature, "PGP SIGNATURE");
  if (!bytes) return bad(bytes.error());
  auto packet = release_manifest::first_packet(*bytes);
  if (!packet) return bad(packet.error());
  if (packet->tag != 2) return bad("not a signature packet");
  if (!packet->rest.empty()) return bad("trailing data after the signature packet");
  Reader r(packet->body);
  auto version = r.octet();
  if (!version) return bad(version.error());
  if (*version != 4) return bad("only v4 signatures are supported");
  auto type = r.octet();
  if (!type) return bad(type.error());
  // Type 0 signs the bytes as they are, with no conversion of line ends, which is why `message`
  // can be hashed unchanged.
  if (*type != 0x00) return bad("not a binary-document signature");
  auto algorithm = r.octet();
  if (!algorithm) return bad(algorithm.error());
  if (*algorithm != 1 && *algorithm != 3) return bad("not an RSA signature");
  auto hash = r.octet();
  if (!hash) return bad(hash.error());
  // Only SHA-256, SHA-384 and SHA-512 are accepted; any other id, SHA-1 included, gives null.
  const EVP_MD* md = *hash == 8 ? EVP_sha256() : *hash == 9 ? EVP_sha384() : *hash == 10 ? EVP_sha512() : nullptr;
  if (!md) return bad("unsupported hash algorithm");
  auto hashed_len = r.take(2);
  if (!hashed_len) return bad(hashed_len.error());
  auto hashed = r.take(release_manifest::be(*hashed_len));
  if (!hashed) return bad(hashed.error());
  auto unhashed_len = r.take(2);
  if (!unhashed_len) return bad(unhashed_len.error());
  auto unhashed = r.take(release_manifest::be(*unhashed_len));
  if (!unhashed) return bad(unhashed.error());
  // These two octets are a quick hint at the digest. They are stepped over and not compared, as
  // the full check below decides.
  if (auto left16 = r.take(2); !left16) return bad(left16.error());
  auto value = r.mpi();
  if (!value) return bad(value.error());
  if (!r.rest().empty()) return bad("trailing bytes in the signature packet");
  auto hashed_facts = release_manifest::scan_subpackets(*hashed, true);
  if (!hashed_facts) return bad(hashed_facts.error());
  auto unhashed_facts = release_manifest::scan_subpackets(*unhashed, false);
  if (!unhashed_facts) return bad(unhashed_facts.error());
  if (!hashed_facts->creation_time) return bad("no signature creation time in the hashed area");

  // An issuer from the hashed area takes precedence over one from the unhashed area. If neither
  // names one, the check goes on, since the RSA step accepts only the pinned key anyway; these
  // comparisons give the clearer WrongSigner error.
  const auto& fp = hashed_facts->issuer_fingerprint ? hashed_facts->issuer_fingerprint : unhashed_facts->issuer_fingerprint;
  if (fp && *fp != fingerprint_) return E(ManifestError{ManifestError::Kind::WrongSigner, {}, {}});
  const auto& id = hashed_facts->issuer_key_id ? hashed_facts->issuer_key_id : unhashed_facts->issuer_key_id;
  if (id && *id != key_id()) return E(ManifestError{ManifestError::Kind::WrongSigner, {}, {}});

  // The signed part of the packet: version, type, algorithm, hash and two length octets make 6,
  // then the hashed area. With a hashed area of 29 bytes this is 35.
  const std::size_t counted = 6 + hashed->size();
  std::string signed_data;
  signed_data.reserve(message.size() + counted + 6);
  signed_data += message;
  signed_data += packet->body.substr(0, counted);
  // The trailer is the version, 0xFF and the count in four big-endian octets: 04 FF 00 00 00 23
  // for a count of 35. It has to match byte for byte what the signer hashed.
  signed_data += static_cast<char>(0x04);
  signed_data += static_cast<char>(0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) signed_data += static_cast<char>((counted >> shift) & 0xFF);

  // Must come before the subtraction below, which would wrap for a longer value.
  if (value->size() > n_.size()) return bad("signature longer than the key modulus");
  // The packet stores the signature without leading zero bytes, while RSA verification expects the
  // full modulus length. A value of 255 bytes under a 256-byte modulus gets one zero in front.
  std::string padded(n_.size() - value->size(), '\0');
  padded += *value;

  const ManifestError refused{ManifestError::Kind::BadSignature, {}, {}};
  const int bits = release_manifest::bit_length(n_);
  // Bounds the modulus in bits: too short a key is refused, and so is one long enough to make the
  // check costly.
  if (bits < 2048 || bits > 8192) return E(refused);
  auto pkey = release_manifest::rsa_key(n_, e_);
  if (!pkey) return E(refused);
  release_manifest::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) <= 0) return E(refused);
  // Only 1 means verified. Zero is a mismatch and a negative value an error in OpenSSL, so a test
  // for non-zero would accept errors.
  if (EVP_DigestVerify(ctx.get(), release_manifest::data(padded), padded.size(), release_manifest::data(signed_data),
                       signed_data.size()) != 1) {
    return E(refused);
  }
  return {};
}

}  // namespace veltrani::bridge::release
