// The manifest check over keys and signatures that GnuPG made, and over
// signatures edited byte by byte where only an edit can show a refusal.
#include "bridge/release/release_manifest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/release/testing/gpg_signer.h"

namespace veltrani::bridge::release {
namespace {

using testing::GpgHome;
using testing::GpgKey;
using Kind = ManifestError::Kind;

// Signed as raw bytes and later read as JSON, so the values the acceptance test expects
// ("2.1.318", "ab12", 42, "claude") must change together with this text.
constexpr std::string_view kManifest =
    R"({"version": "2.1.318", "platforms": {"linux-x64": {"checksum": "ab12", "size": 42, "binary": "claude"}}})";

// Keys made once for the whole program: GnuPG key generation is the slow part.
struct Keys {
  GpgHome home;
  // rsa2048 is the default signer and rsa3072 the second accepted size. rsa1024 is below the
  // accepted sizes, so its genuine signatures must still be refused.
  std::optional<GpgKey> rsa2048, rsa3072, rsa1024;
};
// The object is built on the first call and never deleted, so all tests share one key ring and its
// destructor does not run at exit. SetUp checks the three optionals before a test dereferences
// them.
Keys& keys() {
  static Keys* k = [] {
    auto* made = new Keys;
    made->rsa2048 = made->home.make_key(2048, "release");
    made->rsa3072 = made->home.make_key(3072, "other");
    made->rsa1024 = made->home.make_key(1024, "small");
    return made;
  }();
  return *k;
}

// Input that is already binary passes through packets() as it is, so callers need not know which
// form gpg wrote. A refusal makes value() throw, which fails the calling test.
std::string binary(std::string_view armored_or_binary, std::string_view label) {
  return release_manifest::packets(armored_or_binary, label).value();
}

// Folding success into "ok" lets a table hold accepted and refused inputs side by side and compare
// the exact text, which also pins down the error kind through its prefix.
std::string message(const std::expected<void, ManifestError>& r) { return r ? "ok" : r.error().message(); }

// A binary signature packet taken apart, so that one field can change and
// the packet be written again (new-format header).
struct SigPacket {
  // Four octets, one for each field, so head[0] is the version and head[2] the key algorithm; the
  // edits below rely on these offsets.
  std::string head;  // version, type, key and hash algorithms
  std::string hashed, unhashed;
  // The first two octets of the signed digest. They are carried through unchanged, whatever is
  // edited around them.
  std::string left16;
  // The bit count is kept as raw octets rather than recomputed, so that a test can make it
  // disagree with the number that follows.
  std::string value;  // the MPI with its bit count

  // Splits a packet that is known to be well formed; it checks no bounds. The packet must end
  // where the string ends, because everything after left16 goes into value.
  static SigPacket read(std::string_view packet) {
    std::size_t at = 0;
    const auto first = static_cast<std::uint8_t>(packet[0]);
    std::size_t header = 0;
    // Bit 0x40 marks a new-format header, whose length encoding differs from the old one; gpg's
    // output and packet() below may use different formats.
    if (first & 0x40) {
      const auto l1 = static_cast<std::uint8_t>(packet[1]);
      // One tag octet plus one, two or five length octets. A first length octet of 255 is followed
      // by four more, which gives 6.
      header = l1 < 192 ? 2 : l1 < 224 ? 3 : 6;
    } else {
      // In the old format the low two bits choose 1, 2 or 4 length octets. A first octet of 0x89
      // has 1 there, so the header is 1 + 2 = 3 octets.
      header = 1 + (1u << (first & 3));
    }
    std::string_view body = packet.substr(header);
    SigPacket p;
    p.head = std::string(body.substr(0, 4));
    // From here on offsets count within the body, and the first four octets are already in head.
    at = 4;
    // Reads a big-endian length and moves past it, so the calls must follow the packet's order:
    // hashed area first, then unhashed.
    const auto len16 = [&] {
      const std::size_t n = (std::size_t(static_cast<std::uint8_t>(body[at])) << 8) | static_cast<std::uint8_t>(body[at + 1]);
      at += 2;
      return n;
    };
    const std::size_t h = len16();
    p.hashed = std::string(body.substr(at, h));
    at += h;
    const std::size_t u = len16();
    p.unhashed = std::string(body.substr(at, u));
    at += u;
    p.left16 = std::string(body.substr(at, 2));
    p.value = std::string(body.substr(at + 2));
    return p;
  }
  // Big-endian, and it holds sizes up to 65,535; a larger area would lose its high bits. For 300
  // it gives the octets 0x01 and 0x2C.
  static std::string len16(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
  // Both area lengths are computed afresh, so adding or dropping a subpacket leaves the framing
  // consistent and a refusal comes from the edit itself, not from a stale length.
  std::string body() const { return head + len16(hashed.size()) + hashed + len16(unhashed.size()) + unhashed + left16 + value; }
  std::string packet() const {
    const std::string b = body();
    // 0xC2 is a new-format header for tag 2, a signature. The 0xFF after it announces a four-octet
    // length, which fits a body of any size used here and spares the choice between shorter
    // encodings.
    std::string out(1, static_cast<char>(0xC2));
    out += static_cast<char>(0xFF);
    // Most significant octet first: a 300-octet body gives 00 00 01 2C. The counter has to be
    // signed, since the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((b.size() >> shift) & 0xFF);
    return out + b;
  }
  // The area without subpackets of `type`.
  static std::string without(std::string_view area, int type) {
    // Each subpacket is a length octet, a type octet and data, and the length counts the type but
    // not itself. A creation time is 5, 2 and four time octets, so the step is 1 + 5 = 6.
    std::string out;
    for (std::size_t at = 0; at < area.size();) {
      const std::size_t len = static_cast<std::uint8_t>(area[at]);  // gpg's subpackets are short
      // The top bit of the type octet is the critical flag. Masking it off finds a subpacket
      // whether or not it is marked critical.
      if ((static_cast<std::uint8_t>(area[at + 1]) & 0x7F) != type) out += area.substr(at, 1 + len);
      at += 1 + len;
    }
    return out;
  }
  // The counterpart of without(). Matches keep their length octet, so the result can be appended
  // to another area as it stands.
  static std::string only(std::string_view area, int type) {
    std::string out;
    for (std::size_t at = 0; at < area.size();) {
      const std::size_t len = static_cast<std::uint8_t>(area[at]);
      if ((static_cast<std::uint8_t>(area[at + 1]) & 0x7F) == type) out += area.substr(at, 1 + len);
      at += 1 + len;
    }
    return out;
  }
};

class ReleaseManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing gpg fails the test instead of skipping it, so a machine without the tool cannot
    // report success. This check comes first because the first call of keys() already needs gpg.
    // After a fatal failure in SetUp, GoogleTest does not run the test body.
    if (!testing::gpg_present()) GTEST_FAIL() << "gpg is missing (Debian package gnupg, scripts/packages.txt)";
    ASSERT_TRUE(keys().rsa2048 && keys().rsa3072 && keys().rsa1024) << "gpg could not make the test keys";
  }
  static const GpgKey& signer() { return *keys().rsa2048; }
  // value() throws if the key is refused, so tests using this helper assume the reading of a good
  // key, which has tests of its own.
  static ReleaseSigningKey pinned() { return ReleaseSigningKey::from_packets(signer().armored, signer().fingerprint).value(); }
  // A null `by` means the default signer. Passing "" as options drops the default --armor and
  // gives a binary signature.
  static std::string sign(std::string_view msg, const std::string& options = "--armor", const GpgKey* by = nullptr) {
    return keys().home.sign(by ? *by : signer(), msg, options).value();
  }
};

TEST_F(ReleaseManifestTest, GpgSignaturesOfEveryAcceptedKindVerify) {
  // The rows cover both accepted key sizes, the three hash algorithms, and signatures in armored
  // and binary form.
  struct Case {
    const GpgKey* key;
    std::string options;
  } cases[] = {
      {&*keys().rsa2048, "--armor --digest-algo SHA256"},
      {&*keys().rsa2048, "--digest-algo SHA384"},
      {&*keys().rsa2048, "--armor --digest-algo SHA512"},
      {&*keys().rsa3072, "--digest-algo SHA256"},
      {&*keys().rsa3072, "--armor --digest-algo SHA512"},
  };
  for (const auto& c : cases) {
    // The pointer to member runs each row once with the armored and once with the binary public
    // key, so five rows make ten verifications.
    for (auto form : {&GpgKey::armored, &GpgKey::binary}) {
      auto key = ReleaseSigningKey::from_packets(c.key->*form, c.key->fingerprint);
      ASSERT_TRUE(key) << key.error().message();
      // The signature is made by the row's own key, which is also the pinned one here; signing
      // with the default signer would fail the 3072-bit rows as a wrong signer.
      auto got = release_manifest::verify_manifest(*key, kManifest, sign(kManifest, c.options, c.key));
      ASSERT_TRUE(got) << c.options << ": " << got.error().message();
      EXPECT_EQ(got->version, "2.1.318");
      // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
      // commas.
      EXPECT_EQ(got->platforms.at("linux-x64"), (PlatformEntry{"ab12", 42, "claude"}));
    }
  }
}

TEST_F(ReleaseManifestTest, ArmorIsReadStrictlyButToleratesLineEndings) {
  const std::string armored = sign(kManifest);
  // The search resumes after the inserted text. Without that, replacing "\n" by " \t\r\n" would
  // find its own newline again and never end.
  const auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  // The checksum line is the one that starts with "="; adding 1 steps over the newline and lands
  // on that sign.
  const auto checksum_at = armored.find("\n=") + 1;
  const std::string without_checksum = armored.substr(0, checksum_at) + armored.substr(armored.find('\n', checksum_at) + 1);
  std::string wrong_checksum = armored;
  // The character after "=" becomes another letter of the base64 alphabet, so the line still
  // decodes, but to a different CRC. The refusal is then a mismatch and not "checksum is not
  // base64".
  wrong_checksum[checksum_at + 1] = wrong_checksum[checksum_at + 1] == 'A' ? 'B' : 'A';
  // Each row alters one good armored signature or builds a small block by hand. The label row
  // changes the BEGIN and END lines alike, so the label itself is what is refused. The AAAA row
  // inserts valid base64, so its position after the checksum is the fault. "*" lies outside the
  // base64 alphabet.
  struct Case {
    const char* name;
    std::string armor;
    std::string want;
  } cases[] = {
      {"CRLF and trailing spaces", replace_all(armored, "\n", " \t\r\n"), "ok"},
      {"no checksum line", without_checksum, "ok"},
      {"blank lines after END", armored + "\n\n  \n", "ok"},
      {"a header line", replace_all(armored, "-----\n\n", "-----\nComment: made by a test\n\n"), "ok"},
      {"wrong checksum", wrong_checksum, "signature is malformed or unsupported: armor checksum mismatch"},
      {"blank line before BEGIN", "\n" + armored, "signature is malformed or unsupported: not the expected armored block"},
      {"another label", replace_all(armored, "PGP SIGNATURE", "PGP MESSAGE"),
       "signature is malformed or unsupported: not the expected armored block"},
      {"empty", "", "signature is malformed or unsupported: not the expected armored block"},
      {"text after END", armored + "trailer\n", "signature is malformed or unsupported: trailing data after the armor block"},
      {"no blank line after the headers", replace_all(armored, "-----\n\n", "-----\n"),
       "signature is malformed or unsupported: malformed armor header"},
      {"only the BEGIN line", "-----BEGIN PGP SIGNATURE-----\n", "signature is malformed or unsupported: truncated armor"},
      {"no END line", armored.substr(0, armored.find("-----END")), "signature is malformed or unsupported: armor has no END line"},
      {"data after the checksum", replace_all(armored, "\n-----END", "\nAAAA\n-----END"),
       "signature is malformed or unsupported: data after the armor checksum"},
      {"not base64", replace_all(armored, "\n\n", "\n\n*"), "signature is malformed or unsupported: armor body is not base64"},
      {"checksum not base64", replace_all(armored, "\n=", "\n=*"),
       "signature is malformed or unsupported: armor checksum is not base64"},
      {"empty body", "-----BEGIN PGP SIGNATURE-----\n\n-----END PGP SIGNATURE-----\n",
       "signature is malformed or unsupported: empty armor body"},
      {"not text", "-----BEGIN PGP SIGNATURE-----\n\n\xff\n-----END PGP SIGNATURE-----\n",
       "signature is malformed or unsupported: armor is not text"},
  };
  const auto key = pinned();
  for (const auto& c : cases) EXPECT_EQ(message(key.verify_detached(kManifest, c.armor)), c.want) << c.name;
}

TEST_F(ReleaseManifestTest, Base64AndCrc24FollowTheirStandards) {
  // With no input the CRC stays at its initial value.
  EXPECT_EQ(release_manifest::crc24(""), 0xB704CEu);
  EXPECT_EQ(release_manifest::base64_strict("Zm9vYg=="), "foob");
  EXPECT_EQ(release_manifest::base64_strict("Zm9vYmE="), "fooba");
  EXPECT_EQ(release_manifest::base64_strict(""), "");
  // In turn: padding missing, stray bits twice, a line break, padding in the middle, data after
  // padding. In "Zm9vYh==" the "h" is 33, binary 100001, whose low four bits belong to no output
  // byte and must be zero; "g" is 32 and passes. In "Zm9vYmF=" the "F" is 5, binary 000101, with
  // its low two bits unused.
  for (const char* bad : {"Zm9vYg", "Zm9vYh==", "Zm9vYmF=", "Zm9v\nYg==", "Zm=vYg==", "Zg=a"}) {
    EXPECT_FALSE(release_manifest::base64_strict(bad)) << bad;
  }
}

TEST_F(ReleaseManifestTest, TheSignerMustBeThePinnedKey) {
  // The other signer's key is the smaller one, so that its signature fits
  // the pinned modulus and only the signer can be wrong.
  const GpgKey& other = *keys().rsa2048;
  // The 3072-bit key is the pinned one in this test, unlike pinned(), which uses the 2048-bit key.
  // A 256-octet signature value therefore meets a 384-octet modulus.
  const auto key = ReleaseSigningKey::from_packets(keys().rsa3072->armored, keys().rsa3072->fingerprint).value();
  // gpg names its issuer both ways (fingerprint hashed, key id unhashed).
  EXPECT_EQ(message(key.verify_detached(kManifest, sign(kManifest, "", &other))),
            "signature was not made by the pinned release key");
  auto packet = SigPacket::read(binary(sign(kManifest, "", &other), "PGP SIGNATURE"));
  auto only_key_id = packet;
  // Type 33 is the issuer fingerprint and type 16 the issuer key id. Dropping the fingerprint
  // leaves the key id as the one hint, which must be enough to name a wrong signer. The edit also
  // spoils the signed data, so the expected message shows that the issuer is compared before the
  // signature is judged.
  only_key_id.hashed = SigPacket::without(packet.hashed, 33);
  EXPECT_EQ(message(key.verify_detached(kManifest, only_key_id.packet())), "signature was not made by the pinned release key");
  auto anonymous = only_key_id;
  // With neither hint left there is no signer to compare, so the RSA check has to refuse it and
  // the message changes.
  anonymous.unhashed = SigPacket::without(packet.unhashed, 16);
  EXPECT_EQ(message(key.verify_detached(kManifest, anonymous.packet())),
            "signature does not verify against the pinned release key");
  // Our own signature with its issuer dropped from the unhashed area still holds.
  auto own = SigPacket::read(binary(sign(kManifest, "", &*keys().rsa3072), "PGP SIGNATURE"));
  // The unhashed area is not covered by the signature, so this edit leaves the digest intact, and
  // the hashed fingerprint still names the pinned key.
  own.unhashed = SigPacket::without(own.unhashed, 16);
  EXPECT_EQ(message(key.verify_detached(kManifest, own.packet())), "ok");
}

TEST_F(ReleaseManifestTest, SignaturePacketsAreRefusedWithTheirReason) {
  const auto key = pinned();
  const std::string good = binary(sign(kManifest, ""), "PGP SIGNATURE");
  const auto p = SigPacket::read(good);
  // The control for the table below: if the unedited rewrite did not verify, a refusal there could
  // come from SigPacket and not from the edit.
  ASSERT_EQ(message(key.verify_detached(kManifest, p.packet())), "ok") << "the rewritten packet verifies";
  // Each change works on its own copy of p, so the rows stay independent of one another and of
  // their order.
  const auto edited = [&](auto change) {
    SigPacket copy = p;
    change(copy);
    return copy.packet();
  };
  const auto with_header = [&](std::string header) { return header + p.body(); };
  const std::string body = p.body();
  // A first length octet from 224 to 254 announces a partial body; 0xE0 is 224, the lowest of
  // them.
  std::string partial = std::string(1, static_cast<char>(0xC2)) + static_cast<char>(0xE0) + body;
  // 0x8B is binary 1000 1011: old format, tag 2, and length type 3, which means that the body runs
  // to the end of the input.
  std::string old_indeterminate = std::string(1, static_cast<char>(0x8B)) + body;
  // Taken from the hashed area before the edits, so that one row can move the creation time to the
  // unhashed area instead of losing it.
  const std::string created = SigPacket::only(p.hashed, 2);
  // Braced strings here are lists of octets: std::string{9, 20} is the two octets 9 and 20, while
  // std::string(20, 'x') is twenty characters. In an added subpacket the first octet is its
  // length, counting the type. So {5, 16, 1, 2, 3, 4} is a key id of four octets where eight are
  // needed, {9, 20} promises eight octets of data that are not there, and 22 covers type 33,
  // version 5 and twenty octets.
  struct Case {
    const char* name;
    std::string signature;
    std::string reason;
  } cases[] = {
      {"partial body length", partial, "partial body lengths are not accepted"},
      {"indeterminate length", old_indeterminate, "indeterminate packet lengths are not accepted"},
      {"short body", good.substr(0, good.size() - 1), "truncated"},
      {"two packets", good + good, "trailing data after the signature packet"},
      {"not a signature", with_header(std::string(1, static_cast<char>(0xC6)) + static_cast<char>(0xFF) +
                                      std::string{0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())}),
       "not a signature packet"},
      {"v3", edited([](SigPacket& s) { s.head[0] = 3; }), "only v4 signatures are supported"},
      {"text document", binary(sign(kManifest, "--textmode"), "PGP SIGNATURE"), "not a binary-document signature"},
      {"SHA-1", binary(sign(kManifest, "--digest-algo SHA1"), "PGP SIGNATURE"), "unsupported hash algorithm"},
      {"DSA", edited([](SigPacket& s) { s.head[2] = 17; }), "not an RSA signature"},
      {"bit count that disagrees with the top byte", edited([](SigPacket& s) {
         // Same byte length, another top bit.
         const unsigned bits = (unsigned(static_cast<std::uint8_t>(s.value[0])) << 8) | static_cast<std::uint8_t>(s.value[1]);
         // A count of 2048 becomes 2047, which still takes 256 octets. A count such as 2041 must
         // go up instead, since 2040 would need one octet fewer and the test would then meet a
         // different refusal.
         const unsigned wrong = bits % 8 == 1 ? bits + 1 : bits - 1;
         s.value[0] = static_cast<char>(wrong >> 8);
         s.value[1] = static_cast<char>(wrong & 0xFF);
       }),
       "non-canonical MPI"},
      {"truncated MPI", edited([](SigPacket& s) { s.value.pop_back(); }), "truncated"},
      {"empty MPI", edited([](SigPacket& s) { s.value = std::string(2, '\0'); }), "empty MPI"},
      {"bytes after the MPI", edited([](SigPacket& s) { s.value += "x"; }), "trailing bytes in the signature packet"},
      {"critical unknown hashed subpacket", edited([](SigPacket& s) { s.hashed += std::string{2, static_cast<char>(0x80 | 100), 7}; }),
       "unknown critical subpacket"},
      {"creation time only unhashed", edited([&](SigPacket& s) {
         // The edit changes signed data too, but the expected reason shows that the missing
         // creation time is reported before the signature is checked.
         s.hashed = SigPacket::without(s.hashed, 2);
         s.unhashed += created;
       }),
       "no signature creation time in the hashed area"},
      {"empty subpacket", edited([](SigPacket& s) { s.unhashed += std::string(1, '\0'); }), "empty subpacket"},
      {"subpacket past its area", edited([](SigPacket& s) { s.unhashed += std::string{9, 20}; }), "truncated"},
      {"short issuer key id", edited([](SigPacket& s) { s.unhashed += std::string{5, 16, 1, 2, 3, 4}; }), "issuer key id length"},
      {"v5 issuer fingerprint", edited([](SigPacket& s) { s.unhashed += std::string{22, 33, 5} + std::string(20, 'x'); }),
       "unsupported issuer fingerprint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(key.verify_detached(kManifest, c.signature)), "signature is malformed or unsupported: " + c.reason)
        << c.name;
  }
  // Outside the hashed area an unknown critical subpacket is ignored.
  EXPECT_EQ(message(key.verify_detached(kManifest, edited([](SigPacket& s) {
                                          // The same three octets are refused in the hashed area
                                          // by a row above. Here they are outside the signed data,
                                          // so the signature still holds.
                                          s.unhashed += std::string{2, static_cast<char>(0x80 | 100), 7};
                                        }))),
            "ok");
  // A value longer than the modulus is refused before any RSA work.
  EXPECT_EQ(message(key.verify_detached(kManifest, edited([&](SigPacket& s) {
                                          // For a 256-octet modulus this is 257 * 8 = 2056 bits.
                                          // The leading 0x80 sets the top bit, so the count is
                                          // canonical and the length is the one thing left to
                                          // refuse.
                                          const std::size_t bits = (key.modulus().size() + 1) * 8;
                                          s.value = std::string{static_cast<char>(bits >> 8), static_cast<char>(bits & 0xFF),
                                                                static_cast<char>(0x80)} +
                                                    std::string(key.modulus().size(), 'x');
                                        }))),
            "signature is malformed or unsupported: signature longer than the key modulus");
}

// Computes fingerprints for made-up keys directly with OpenSSL, so the expected value does not
// come from the code under test.
std::string sha1(std::string_view bytes) {
  unsigned char out[20];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps c >> 4 between 0 and 15; a negative char would index before
  // the digit table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A v4 RSA key packet over a made-up modulus of `bits` bits, and its fingerprint.
std::pair<std::string, std::string> made_up_key(std::size_t bits) {
  // Version 4, a four-octet creation time of 1, then algorithm 1, which is RSA.
  std::string body = {4, 0, 0, 0, 1, 1};
  body += static_cast<char>(bits >> 8);
  body += static_cast<char>(bits & 0xFF);
  // `bits` must be a multiple of 8: the number then fills bits / 8 octets, and the 0x80 put in its
  // first octet makes the stated bit count exact.
  std::string n(bits / 8, '\x5a');
  n[0] = static_cast<char>(0x80);
  body += n;
  // The exponent as an MPI: 17 bits in the octets 01 00 01, which is 65537.
  body += std::string{0, 17, 1, 0, 1};
  // A v4 fingerprint is the SHA-1 of 0x99, a two-octet body length and the body. This prefix is
  // fixed and does not depend on the header that the packet itself carries.
  std::string hashed = std::string(1, static_cast<char>(0x99)) + static_cast<char>(body.size() >> 8) +
                       static_cast<char>(body.size() & 0xFF) + body;
  // The header is always six octets: 0xC6 for a new-format public key, 0xFF and a four-octet
  // length. The tests that edit such a packet count on this size.
  std::string packet = std::string(1, static_cast<char>(0xC6)) + static_cast<char>(0xFF) +
                       std::string{0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xFF)} + body;
  return {packet, hex_upper(sha1(hashed))};
}

TEST_F(ReleaseManifestTest, KeysOutsideTheAcceptedSizesNeverVerify) {
  // A real 1024-bit key, and a made-up 16384-bit one: both read, neither verifies.
  const GpgKey& small = *keys().rsa1024;
  auto small_key = ReleaseSigningKey::from_packets(small.armored, small.fingerprint);
  ASSERT_TRUE(small_key) << small_key.error().message();
  // The signature is genuine and names this very key, so neither the signer nor the packet's shape
  // can explain the refusal.
  EXPECT_EQ(message(small_key->verify_detached(kManifest, sign(kManifest, "", &small))),
            "signature does not verify against the pinned release key");
  auto [huge_packet, huge_fingerprint] = made_up_key(16384);
  auto huge = ReleaseSigningKey::from_packets(huge_packet, huge_fingerprint);
  ASSERT_TRUE(huge) << huge.error().message();
  auto resigned = SigPacket::read(binary(sign(kManifest, ""), "PGP SIGNATURE"));
  // The signature comes from the 2048-bit key. With its issuer hints left in, it would be refused
  // as a wrong signer before the huge key was ever tried.
  resigned.hashed = SigPacket::without(resigned.hashed, 33);
  resigned.unhashed = SigPacket::without(resigned.unhashed, 16);
  EXPECT_EQ(message(huge->verify_detached(kManifest, resigned.packet())),
            "signature does not verify against the pinned release key");
}

TEST_F(ReleaseManifestTest, ThePinnedKeyIsReadWithItsReasons) {
  const GpgKey& k = signer();
  // Lower case with spaces between groups is the same fingerprint.
  std::string spaced;
  for (std::size_t i = 0; i < k.fingerprint.size(); ++i) {
    // The test on i avoids a leading space; the other spaces fall before digits 4, 8, 12 and so
    // on.
    if (i && i % 4 == 0) spaced += ' ';
    spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(k.fingerprint[i])));
  }
  EXPECT_TRUE(ReleaseSigningKey::from_packets(k.armored, spaced));
  auto other = ReleaseSigningKey::from_packets(k.armored, keys().rsa3072->fingerprint);
  ASSERT_FALSE(other);
  // The fingerprint of the key that was read comes first and the pinned one second, so swapping
  // the two in the message would fail here.
  EXPECT_EQ(other.error().message(),
            "signing key fingerprint " + k.fingerprint + " is not the pinned " + keys().rsa3072->fingerprint);

  std::string v3 = k.binary, dsa = k.binary, body_cut = k.binary;
  // Computed for old-format headers alone; the 0 for a new-format one trips the assertion below
  // before a wrong offset is used. A first octet of 0x99 gives 1 + 2 = 3.
  const std::size_t header = (static_cast<std::uint8_t>(k.binary[0]) & 0x40) ? 0 : 1 + (1u << (k.binary[0] & 3));
  ASSERT_GT(header, 0u) << "gpg writes old-format key packets";
  v3[header] = 3;
  // The algorithm octet follows one version octet and four of creation time, hence offset 5.
  dsa[header + 5] = 17;
  auto [made, made_fp] = made_up_key(2048);
  std::string non_canonical = made;
  // Six header octets, then offset 7 of the body, the low octet of the modulus bit count. 2048
  // becomes 2049, which calls for a 257-octet number starting with 0x01, but the first octet is
  // 0x80.
  non_canonical[6 + 7] = static_cast<char>(non_canonical[6 + 7] + 1);
  struct Case {
    const char* name;
    std::string key;
    std::string reason;
  } cases[] = {
      {"signature as key", binary(sign(kManifest), "PGP SIGNATURE"), "first packet is not a public key"},
      {"v3 key", v3, "only v4 keys are supported"},
      {"DSA key", dsa, "not an RSA key"},
      {"armored signature", sign(kManifest), "not the expected armored block"},
      {"non-canonical modulus", non_canonical, "non-canonical MPI"},
      {"no exponent", made.substr(0, made.size() - 5), "truncated"},
      {"text", "hello", "not the expected armored block"},
  };
  for (const auto& c : cases) {
    // The pin is the signer's fingerprint even for rows built from the made-up key, so these
    // reasons must be found before fingerprints are compared.
    auto got = ReleaseSigningKey::from_packets(c.key, k.fingerprint);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "signing key is malformed: " + c.reason) << c.name;
  }
  // The length octets 00 01 00 00 say 65,536, one more than the two-octet length in a v4
  // fingerprint can express.
  std::string too_long = std::string(1, static_cast<char>(0xC6)) + static_cast<char>(0xFF) + std::string{0, 1, 0, 0};
  std::string long_body = made.substr(6);
  // The padding goes after an intact modulus and exponent, and it makes the body match the stated
  // length, so the packet is not refused as truncated.
  long_body.resize(65'536, 'x');
  EXPECT_EQ(ReleaseSigningKey::from_packets(too_long + long_body, made_fp).error().message(),
            "signing key is malformed: key too long");
}

TEST_F(ReleaseManifestTest, OnlyASignedManifestIsRead) {
  const auto key = pinned();
  std::string changed(kManifest);
  // One letter changes and the JSON stays valid ("cb12"), so nothing but the signature can reject
  // it.
  changed[changed.find("ab12")] = 'c';
  EXPECT_EQ(message(key.verify_detached(changed, sign(kManifest))), "signature does not verify against the pinned release key");
  // The kind shows that verify_manifest stops at the signature and does not go on to report on the
  // manifest's contents.
  EXPECT_EQ(release_manifest::verify_manifest(key, changed, sign(kManifest)).error().kind, Kind::BadSignature);

  // The rows show where the reader is strict and where it is lenient: a field repeated inside a
  // platform entry is refused, while unknown top-level fields are ignored and a repeated platform
  // name is accepted.
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;  // the reader's message, or "" for a good manifest
  } cases[] = {
      {"no platforms", R"({"version": "2.1.318"})", "missing field \"platforms\""},
      {"no version", R"({"platforms": {}})", "missing field \"version\""},
      {"repeated key in an entry",
       R"({"version": "1", "platforms": {"linux-x64": {"checksum": "a", "checksum": "b", "binary": "claude"}}})",
       "duplicate field \"checksum\" in platform \"linux-x64\""},
      {"entry without binary", R"({"version": "1", "platforms": {"linux-x64": {"checksum": "a"}}})",
       "missing field \"binary\" in platform \"linux-x64\""},
      {"negative size", R"({"version": "1", "platforms": {"x": {"checksum": "a", "binary": "b", "size": -1}}})",
       "field \"size\" must be an unsigned 64-bit number or null"},
      {"not an object", "[]", "the manifest is not a JSON object"},
      {"null size, extra keys, repeated platform",
       R"({"version": "1", "extra": 1, "platforms": {"x": {"checksum": "a", "binary": "b"}, "x": {"checksum": "c", "binary": "d", "size": null}}})",
       ""},
  };
  for (const auto& c : cases) {
    // Each text is signed as it stands, malformed or not, so the signature holds and the JSON
    // reader is reached.
    auto got = release_manifest::verify_manifest(key, c.manifest, sign(c.manifest));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The first entry for "x" has no size at all and the second has a null one; both are
      // accepted, and null is read as no value.
      EXPECT_EQ(got->platforms.at("x"), (PlatformEntry{"c", std::nullopt, "d"})) << "the last entry of a name is kept";
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "signed manifest is malformed: " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace veltrani::bridge::release
