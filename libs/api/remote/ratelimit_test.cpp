/*
 * These tests drive the limiter with explicit instants instead of a real clock, so a minute passes
 * without sleeping and each boundary can be hit exactly. They cover the lock and its expiry, the
 * trimming of one address's queue, and the bound on the number of addresses.
 */
#include "api/remote/ratelimit.h"

#include <gtest/gtest.h>

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using Instant = FailureLimiter::Instant;

// An arbitrary base; only the distances from it matter to the limiter.
const Instant t0 = Instant(std::chrono::hours(1000));

TEST(FailureLimiter, TenFailuresInAMinuteLockUntilTheOldestIsAMinuteOld) {
  FailureLimiter limiter;
  for (int i = 0; i < 9; ++i) limiter.record_failure_at("203.0.113.7", t0 + i * 1s);
  EXPECT_FALSE(limiter.locked_at("203.0.113.7", t0 + 9s)) << "nine failures leave the tenth attempt checked";
  limiter.record_failure_at("203.0.113.7", t0 + 9s);

  auto wait = limiter.locked_at("203.0.113.7", t0 + 10s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 50s) << "60 s less the age of the oldest of the ten";
  EXPECT_FALSE(limiter.locked_at("198.51.100.1", t0 + 10s)) << "other addresses are not touched";
  EXPECT_FALSE(limiter.locked_at("::ffff:203.0.113.7", t0 + 10s)) << "the mapped form is another key";

  // A failure 59.9 s old still counts; at 60 whole seconds it no longer does.
  auto late = limiter.locked_at("203.0.113.7", t0 + 59s + 900ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 1s) << "a wait of 1 s or less is answered as 1 s";
  // This call pops the failure from t0, which leaves nine, one short of a lock.
  EXPECT_FALSE(limiter.locked_at("203.0.113.7", t0 + 60s));
  EXPECT_FALSE(limiter.locked_at("203.0.113.7", t0 + 60s)) << "the dropped failure stays dropped";
}

TEST(FailureLimiter, TenOldFailuresDoNotLockAndTheQueueKeepsTheNewestTen) {
  FailureLimiter limiter;
  for (int i = 0; i < 10; ++i) limiter.record_failure_at("10.0.0.1", t0);
  EXPECT_FALSE(limiter.locked_at("10.0.0.1", t0 + 60s));
  EXPECT_EQ(limiter.address_count(), 0u) << "an emptied queue leaves the table";

  // Failures at 0 to 14 s leave those at 5 to 14 s in the queue. At 15 s the oldest is 10 s old,
  // hence 60 - 10 = 50 s.
  for (int i = 0; i < 15; ++i) limiter.record_failure_at("10.0.0.2", t0 + i * 1s);
  auto wait = limiter.locked_at("10.0.0.2", t0 + 15s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 50s) << "the oldest kept is the sixth, 10 s old";
}

TEST(FailureLimiter, TheTableStaysBoundedOldEntriesFirst) {
  FailureLimiter limiter;
  auto address = [](std::size_t i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
  for (std::size_t i = 0; i < FailureLimiter::kMaxAddresses; ++i) limiter.record_failure_at(address(i), t0);
  EXPECT_EQ(limiter.address_count(), FailureLimiter::kMaxAddresses);
  // The table is exactly full here, so this call triggers the sweep, which removes all 4096
  // expired entries before the new one is added.
  limiter.record_failure_at("192.0.2.1", t0 + 61s);
  EXPECT_EQ(limiter.address_count(), 1u) << "addresses whose failures are a minute old go first";

  // A flood of fresh addresses: the table never passes its bound, and the
  // address failing right now keeps its place.
  for (std::size_t i = 0; i < 3 * FailureLimiter::kMaxAddresses; ++i) {
    // The whole flood spans about 12 ms, so nothing in it expires and room can come only from
    // dropping the eighth with the oldest latest failures.
    limiter.record_failure_at(address(i), t0 + 62s + std::chrono::microseconds(i));
    ASSERT_LE(limiter.address_count(), FailureLimiter::kMaxAddresses);
  }
  // The first of these may have to make room; the later ones find the address already present and
  // evict nobody.
  for (int i = 0; i < 10; ++i) limiter.record_failure_at("192.0.2.9", t0 + 63s);
  EXPECT_TRUE(limiter.locked_at("192.0.2.9", t0 + 63s));
}

}  // namespace
}  // namespace veltrani::api
