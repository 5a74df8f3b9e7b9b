#include "store/secrets/chunked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::store {
namespace {

using Op = MemoryBackend::Op;

constexpr std::string_view kAccount = "api-key/ANTHROPIC_API_KEY";

std::string chunk(char slot, int k) { return chunked::chunk_account(kAccount, slot, static_cast<std::size_t>(k)); }

TEST(ChunkedSplit, PiecesNeverCutACharacterAndAlwaysProgress) {
  struct Case {
    const char* what;
    std::string value;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  const std::string e_acute = "\xc3\xa9";   // 2 bytes
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  const Case cases[] = {
      {"empty", "", 4, {}},
      {"exact multiple", "abcdefgh", 4, {"abcd", "efgh"}},
      {"short tail", "abcdefghi", 4, {"abcd", "efgh", "i"}},
      {"cut moves before a 2-byte char", "abc" + e_acute + "d", 4, {"abc", e_acute + "d"}},
      {"cut moves before a 3-byte char", "ab" + euro + "cd", 4, {"ab", euro + "c", "d"}},
      {"char ends on the limit", "ab" + e_acute + "cd", 4, {"ab" + e_acute, "cd"}},
      // Characters longer than the limit: each piece is the whole character.
      {"limit 2, 4-byte chars", emoji + emoji, 2, {emoji, emoji}},
      {"limit 1, mixed", "a" + euro + "b", 1, {"a", euro, "b"}},
      {"limit 0", "ab" + e_acute, 0, {"a", "b", e_acute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pieces = chunked::split(c.value, c.limit);
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(ChunkedDigest, IsTheFirstEightBytesOfSha256InLowerHex) {
  EXPECT_EQ(chunked::digest16(""), "e3b0c44298fc1c14");
  EXPECT_EQ(chunked::digest16("abc"), "ba7816bf8f01cfea");
}

TEST(ChunkedParse, TellsManifestsFromPlainValuesAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    enum { Plain, Manifest, Malformed } outcome;
    char slot = 0;
    std::size_t count = 0;
  };
  const Case cases[] = {
      {"sk-ant-short", Case::Plain},
      {"veltrani-chunked:v1", Case::Plain},  // 19 bytes: shorter than the prefix
      {"Veltrani-chunked:v1:a:1:0123456789abcdef", Case::Plain},
      {"veltrani-chunked:v1:a:2:0123456789abcdef", Case::Manifest, 'a', 2},
      {"veltrani-chunked:v1:b:+64:0123456789abcdef", Case::Manifest, 'b', 64},
      {"veltrani-chunked:v1:a:007:0123456789abcdef", Case::Manifest, 'a', 7},
      {"veltrani-chunked:v1:", Case::Malformed},
      {"veltrani-chunked:v1:c:2:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:ab:2:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:0:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:65:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:-1:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a: 2:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:++2:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:99999999999999999999999:0123456789abcdef", Case::Malformed},
      {"veltrani-chunked:v1:a:2:0123456789abcde", Case::Malformed},
      {"veltrani-chunked:v1:a:2:0123456789abcdef0", Case::Malformed},
      {"veltrani-chunked:v1:a:2", Case::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Chunked::parse(kAccount, c.text);
    switch (c.outcome) {
      case Case::Plain:
        ASSERT_TRUE(parsed.has_value());
        EXPECT_FALSE(parsed->has_value());
        break;
      case Case::Manifest:
        ASSERT_TRUE(parsed.has_value() && parsed->has_value());
        EXPECT_EQ((*parsed)->slot, c.slot);
        EXPECT_EQ((*parsed)->count, c.count);
        break;
      case Case::Malformed:
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(),
                  "a keychain entry is unreadable (api-key/ANTHROPIC_API_KEY): malformed chunk manifest");
        break;
    }
  }
}

class ChunkedStore : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBackend> memory_ = std::make_shared<MemoryBackend>();
  Chunked chunked_{memory_, 2560};

  std::string read() {
    auto got = chunked_.get(kSecretService, kAccount);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt).value_or("<absent>");
  }
  void write(std::string_view value) {
    auto ok = chunked_.set(kSecretService, kAccount, value);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
};

TEST_F(ChunkedStore, ValuesUpToTheLimitArePlainItems) {
  write(std::string(2560, 'x'));
  EXPECT_EQ(memory_->accounts(), std::vector<std::string>{std::string(kAccount)});
  EXPECT_EQ(read(), std::string(2560, 'x'));
}

TEST_F(ChunkedStore, OneByteOverTheLimitMakesTwoChunksInSlotA) {
  const std::string value(2561, 'x');
  write(value);
  EXPECT_EQ(memory_->peek(kAccount), "veltrani-chunked:v1:a:2:" + chunked::digest16(value));
  EXPECT_EQ(memory_->peek(chunk('a', 1)), std::string(2560, 'x'));
  EXPECT_EQ(memory_->peek(chunk('a', 2)), "x");
  EXPECT_EQ(read(), value);
}

TEST_F(ChunkedStore, AShortValueThatLooksLikeAManifestIsStoredAsOneChunk) {
  const std::string value = "veltrani-chunked:v1:a:1:xxxxxx";  // 30 bytes
  write(value);
  EXPECT_EQ(memory_->peek(chunk('a', 1)), value);
  EXPECT_EQ(read(), value);
}

TEST_F(ChunkedStore, ACharacterAcrossTheBoundaryGoesWholeIntoTheNextChunk) {
  const std::string value = std::string(2559, 'x') + "\xe2\x82\xac" + "tail";
  write(value);
  EXPECT_EQ(memory_->peek(chunk('a', 1)), std::string(2559, 'x'));
  EXPECT_EQ(memory_->peek(chunk('a', 2)), "\xe2\x82\xac" "tail");
  EXPECT_EQ(read(), value);
}

TEST_F(ChunkedStore, SlotsAlternateAndThePreviousSlotIsRemoved) {
  const char expected_slots[] = {'a', 'b', 'a'};
  for (int round = 0; round < 3; ++round) {
    const std::string value(6000, static_cast<char>('k' + round));
    write(value);
    char slot = expected_slots[round];
    char other = slot == 'a' ? 'b' : 'a';
    EXPECT_EQ(memory_->peek(kAccount)->substr(0, 22), std::string("veltrani-chunked:v1:") + slot + ":");
    EXPECT_EQ(memory_->accounts(),
              (std::vector<std::string>{std::string(kAccount), chunk(slot, 1), chunk(slot, 2), chunk(slot, 3)}));
    EXPECT_FALSE(memory_->peek(chunk(other, 1)).has_value());
    EXPECT_EQ(read(), value);
  }
}

TEST_F(ChunkedStore, APlainValueReplacingAChunkedOneRemovesTheChunks) {
  write(std::string(6000, 'x'));
  write("short");
  EXPECT_EQ(memory_->accounts(), std::vector<std::string>{std::string(kAccount)});
  EXPECT_EQ(read(), "short");
}

TEST_F(ChunkedStore, SixtyFourChunksFitAndOneByteMoreIsRefusedBeforeAnyWrite) {
  const std::string largest(64 * 2560, 'x');
  write(largest);
  EXPECT_EQ(memory_->accounts().size(), 65u);
  EXPECT_EQ(read(), largest);

  auto fresh = std::make_shared<MemoryBackend>();
  Chunked empty(fresh, 2560);
  auto too_large = empty.set(kSecretService, kAccount, largest + "x");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(),
            "a keychain entry is too large (api-key/ANTHROPIC_API_KEY): 163841 bytes, limit 163840");
  EXPECT_TRUE(fresh->accounts().empty());
  for (const auto& [op, account] : fresh->calls()) EXPECT_NE(op, Op::Set) << account;
}

TEST_F(ChunkedStore, ReadsFailRatherThanReturnAWrongValue) {
  const std::string value(3 * 2560, 'x');
  struct Case {
    const char* what;
    std::function<void(MemoryBackend&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"chunk 2 missing", [](MemoryBackend& m) { m.remove(kSecretService, chunk('a', 2)).value(); },
       "a keychain entry is unreadable (api-key/ANTHROPIC_API_KEY): chunk 2 of 3 is missing"},
      {"chunk altered", [](MemoryBackend& m) { m.put(chunk('a', 3), std::string(2560, 'y')); },
       "a keychain entry is unreadable (api-key/ANTHROPIC_API_KEY): the chunks do not match their manifest"},
      {"manifest malformed", [](MemoryBackend& m) { m.put(kAccount, "veltrani-chunked:v1:c:3:0123456789abcdef"); },
       "a keychain entry is unreadable (api-key/ANTHROPIC_API_KEY): malformed chunk manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(value);
    c.damage(*memory_);
    auto got = chunked_.get(kSecretService, kAccount);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    ASSERT_TRUE(chunked_.remove(kSecretService, kAccount).has_value());
    for (int k = 1; k <= 3; ++k) memory_->remove(kSecretService, chunk('a', k)).value();
  }
}

TEST_F(ChunkedStore, RemovingAnEntryRemovesItsChunksAndAbsentEntriesAreFine) {
  write(std::string(6000, 'x'));
  ASSERT_TRUE(chunked_.remove(kSecretService, kAccount).has_value());
  EXPECT_TRUE(memory_->accounts().empty());
  EXPECT_TRUE(chunked_.remove(kSecretService, kAccount).has_value());
  EXPECT_EQ(chunked_.get(kSecretService, kAccount).value(), std::nullopt);
}

// A write cut short before the manifest switched: the old value stays
// readable, and the next chunked write clears the strays first.
TEST_F(ChunkedStore, AnInterruptedWriteKeepsTheOldValueAndItsStraysAreCleared) {
  const std::string old_value(6000, 'o');
  write(old_value);  // slot a
  int sets = 0;
  memory_->fail_when([&](Op op, std::string_view) -> std::optional<SecretError> {
    if (op == Op::Set && ++sets == 3) return SecretError::unavailable("platform failure: gone");
    return std::nullopt;
  });
  auto failed = chunked_.set(kSecretService, kAccount, std::string(4 * 2560, 'n'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "the system keychain is unavailable: platform failure: gone");
  memory_->fail_when(nullptr);
  EXPECT_EQ(read(), old_value);
  EXPECT_TRUE(memory_->peek(chunk('b', 2)).has_value()) << "strays of the cut write";

  const std::string new_value(2 * 2560, 'm');
  write(new_value);
  EXPECT_EQ(memory_->accounts(), (std::vector<std::string>{std::string(kAccount), chunk('b', 1), chunk('b', 2)}));
  EXPECT_EQ(read(), new_value);
}

TEST_F(ChunkedStore, AFirstReadThatShowsAnUnusableKeyringStopsWritesAndRemovals) {
  struct Case {
    SecretError error;
    bool proceeds;
  };
  const Case cases[] = {
      {SecretError::unavailable("platform failure: x"), false},
      {SecretError::not_in_use(), false},
      {SecretError::too_large("l", 0, 1), false},
      {SecretError::unreadable(std::string(kAccount), "2 matching entries"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    memory_->fail_when([&](Op op, std::string_view account) -> std::optional<SecretError> {
      if (op == Op::Get && account == kAccount) return c.error;
      return std::nullopt;
    });
    auto set = chunked_.set(kSecretService, kAccount, "value");
    EXPECT_EQ(set.has_value(), c.proceeds);
    memory_->fail_when(nullptr);
    EXPECT_EQ(memory_->peek(kAccount).has_value(), c.proceeds);
    memory_->fail_when([&](Op op, std::string_view account) -> std::optional<SecretError> {
      if (op == Op::Get && account == kAccount) return c.error;
      return std::nullopt;
    });
    auto removed = chunked_.remove(kSecretService, kAccount);
    EXPECT_EQ(removed.has_value(), c.proceeds);
    memory_->fail_when(nullptr);
    EXPECT_FALSE(memory_->peek(kAccount).has_value());
  }
}

TEST_F(ChunkedStore, AChunkThatCannotBeRemovedStopsTheRemovalAndKeepsTheManifest) {
  write(std::string(6000, 'x'));
  memory_->fail_when([](Op op, std::string_view account) -> std::optional<SecretError> {
    if (op == Op::Remove && account.ends_with("#a2")) return SecretError::unavailable("platform failure: busy");
    return std::nullopt;
  });
  auto removed = chunked_.remove(kSecretService, kAccount);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(memory_->peek(kAccount).has_value());
}

TEST_F(ChunkedStore, SupersededChunksThatCannotBeRemovedAreOnlyLogged) {
  write(std::string(6000, 'x'));
  memory_->fail_when([](Op op, std::string_view account) -> std::optional<SecretError> {
    if (op == Op::Remove && account.find("#a") != std::string_view::npos) {
      return SecretError::unavailable("platform failure: busy");
    }
    return std::nullopt;
  });
  logging::ScopedCapture capture;
  write("short");
  EXPECT_EQ(read(), "short");
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "could not remove a superseded keychain chunk") continue;
    ++warnings;
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.field("account"), kAccount);
    EXPECT_EQ(r.field("error"), "the system keychain is unavailable: platform failure: busy");
  }
  EXPECT_EQ(warnings, 3u);
}

TEST_F(ChunkedStore, ConcurrentWritersOfOneEntryLeaveOneWholeValue) {
  // A slow, uneven keyring, so that unserialised writers would interleave.
  std::atomic<unsigned> tick{0};
  memory_->fail_when([&](Op, std::string_view) -> std::optional<SecretError> {
    std::this_thread::sleep_for(std::chrono::microseconds(50 + (tick++ * 7919) % 300));
    return std::nullopt;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Different lengths: different chunk counts.
        std::string value((2 + t) * 2560 - 1, static_cast<char>('a' + t));
        EXPECT_TRUE(chunked_.set(kSecretService, kAccount, value));
      }
    });
  }
  for (auto& th : threads) th.join();
  memory_->fail_when(nullptr);
  const std::string value = read();
  ASSERT_FALSE(value.empty());
  const std::size_t writer = static_cast<std::size_t>(value[0] - 'a');
  EXPECT_EQ(value, std::string((2 + writer) * 2560 - 1, value[0]));
  EXPECT_EQ(memory_->accounts().size(), 1 + 2 + writer) << "the manifest and its chunks, nothing stray";
}

TEST(ChunkedSmallLimit, RoundTripsMultiByteTextWithoutLooping) {
  auto memory = std::make_shared<MemoryBackend>();
  Chunked chunked(memory, 2);
  const std::string value = "\xf0\x9f\x98\x80" "a\xe2\x82\xac" "bc";
  ASSERT_TRUE(chunked.set(kSecretService, "k", value).has_value());
  EXPECT_EQ(chunked.get(kSecretService, "k").value(), value);
}

}  // namespace
}  // namespace veltrani::store
