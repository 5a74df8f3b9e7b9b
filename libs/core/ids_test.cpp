/*
 * Pins the exact text of ids, ISO times and random secrets by feeding the code scripted bytes and
 * fixed clocks. ScriptedRandom and SpyClock take the place of the system sources through the
 * RandomSource and Clock interfaces, so a test can name the full result or force an error. The one
 * test on the system sources can check only length and difference.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/secret.h"
#include "core/timefmt.h"

namespace veltrani::core {
namespace {

// Hands out the given bytes in order, or fails with `err`.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<unsigned char> bytes, int err = 0) : bytes_(std::move(bytes)), err_(err) {}
  std::expected<void, IoError> fill(std::span<std::byte> out) override {
    // Returns before the modulo below, which needs at least one byte; a failing source can
    // therefore be built with none.
    if (err_ != 0) return std::unexpected(IoError::from_errno(err_));
    // Wraps around and keeps its place between calls: two bytes are enough to fill any length.
    for (auto& b : out) b = static_cast<std::byte>(bytes_[next_++ % bytes_.size()]);
    return {};
  }

 private:
  std::vector<unsigned char> bytes_;
  int err_;
  std::size_t next_ = 0;
};

// Records whether it was read, to pin the draw-before-read order.
class SpyClock final : public Clock {
 public:
  explicit SpyClock(std::int64_t ms) : inner_(FixedClock::at_millis(ms)) {}
  std::chrono::system_clock::time_point now() const override {
    ++reads;
    return inner_.now();
  }
  // Mutable because now() is const.
  mutable int reads = 0;

 private:
  FixedClock inner_;
};

TEST(MintId, TimePartAndRandomPart) {
  struct Case {
    std::int64_t ms;
    std::vector<unsigned char> bytes;
    std::string want;
  };
  // The second case shows that each byte keeps its leading zero: 10, 0, 1, 255 gives "0a0001ff".
  const Case cases[] = {
      {1'700'000'000'000, {0xde, 0xad, 0xbe, 0xef}, "chat_loyw3v28_deadbeef"},
      {35, {10, 0, 1, 255}, "chat_z_0a0001ff"},
      {0, {1, 2, 3, 4}, "chat_0_01020304"},
      {-5'000, {1, 2, 3, 4}, "chat_0_01020304"},  // a clock before 1970
  };
  for (const auto& c : cases) {
    ScriptedRandom random(c.bytes);
    FixedClock clock = FixedClock::at_millis(c.ms);
    auto id = ids::mint_id("chat", random, clock);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.want) << c.ms;
  }
}

TEST(MintId, Base36Extremes) {
  EXPECT_EQ(ids::base36(0), "0");
  EXPECT_EQ(ids::base36(35), "z");
  EXPECT_EQ(ids::base36(36), "10");
  // Thirteen digits, the longest result there is.
  EXPECT_EQ(ids::base36(UINT64_MAX), "3w5e11264sgsf");
}

TEST(MintId, RandomFailureIsPassedOnAndClockIsNotRead) {
  ScriptedRandom random({}, EIO);
  SpyClock clock(1000);
  auto id = ids::mint_id("job", random, clock);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code, EIO);
  EXPECT_EQ(id.error().message(), std::string(std::strerror(EIO)) + " (os error 5)");
  EXPECT_EQ(clock.reads, 0);
}

TEST(MintId, SystemSourcesGiveDistinctSafeIds) {
  auto a = ids::mint_id("msg");
  auto b = ids::mint_id("msg");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The time part has 8 digits from 36^7 ms (1972) until 36^8 ms (2059). Both ids may fall in the
  // same millisecond, so their difference rests on the random bytes.
  EXPECT_EQ(a->size(), std::string("msg_").size() + 8 + 1 + 8);
}

TEST(Timefmt, IsoFromMillis) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  // Covers the leap day of a year divisible by 400, and years past 9999, which simply grow wider.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {UINT64_MAX, "584556019-04-03T14:25:51.615Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::iso_from_unix_millis(c.ms), c.want) << c.ms;
}

TEST(Timefmt, NowTruncatesAndClampsBeforeEpoch) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t want;
  };
  // 1,999 microseconds are cut to 1 ms, not rounded to 2; anything before the epoch gives 0
  // instead of wrapping to a huge unsigned value.
  const Case cases[] = {
      {microseconds(1'999), 1},
      {microseconds(-500), 0},
      {hours(-24), 0},
      {milliseconds(1'700'000'000'123) + microseconds(999), 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    FixedClock clock{system_clock::time_point(c.since_epoch)};
    EXPECT_EQ(timefmt::now_unix_millis(clock), c.want);
  }
  FixedClock before(system_clock::time_point(hours(-1)));
  EXPECT_EQ(timefmt::now_iso(before), "1970-01-01T00:00:00.000Z");
}

TEST(Secret, RandomTextAndConstantTimeCompare) {
  ScriptedRandom random({0x0a, 0xff});
  auto s = Secret::random_32(random);
  ASSERT_TRUE(s.has_value());
  std::string want;
  // 32 bytes make 64 hex digits, here the scripted pair sixteen times.
  for (int i = 0; i < 16; ++i) want += "0aff";
  EXPECT_EQ(s->expose(), want);

  struct Case {
    std::string presented;
    bool want;
  };
  std::string last_differs = want;
  last_differs.back() = 'e';
  // Besides a changed last digit, a 63-digit prefix and a text one digit too long must fail, so
  // length counts as well.
  const Case cases[] = {
      {want, true},
      {want.substr(0, 63), false},
      {last_differs, false},
      {want + "f", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->ct_eq(c.presented), c.want) << c.presented;

  // Cloned before the move, while `s` still holds the text.
  Secret copy = s->clone_for_handle();
  EXPECT_TRUE(copy.ct_eq(want));
  Secret moved = std::move(*s);
  EXPECT_TRUE(moved.ct_eq(want));
}

TEST(Secret, RandomFailure) {
  ScriptedRandom random({}, ENOSYS);
  auto s = Secret::random_32(random);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ENOSYS);
}

}  // namespace
}  // namespace veltrani::core
