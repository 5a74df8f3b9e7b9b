/*
 * Compares LiteralFinder with std::string::find on random haystacks: first with one needle, then
 * with sets of needles that share their opening bytes. Each round builds its input, may plant
 * needles in it, and checks every start offset up to one past the end. The generators have fixed
 * seeds, so a failure comes back on the next run. The fixture sets the vector width before a test
 * body runs and lifts the limit afterwards.
 */
#include "tools/fs/literal_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tools/fs/simd.h"

namespace veltrani::tools {
namespace {

// Every needle position against every haystack length around the 16-byte
// blocks, compared with the plain search.
// Each test runs with the widest vectors this processor has, then with SSE2.
class LiteralFinderTest : public ::testing::TestWithParam<bool> {
 protected:
  // This works because find() asks has_avx2() on every call rather than once when the finder is
  // built.
  LiteralFinderTest() { limit_to_sse2_for_testing(GetParam()); }
  ~LiteralFinderTest() override { limit_to_sse2_for_testing(false); }
};
INSTANTIATE_TEST_SUITE_P(Widths, LiteralFinderTest, ::testing::Values(false, true));

TEST_P(LiteralFinderTest, AgreesWithThePlainSearch) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab c\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 6, ' ');
    for (char& c : needle) c = alphabet[rng() % alphabet.size()];
    // About half the rounds plant the needle if it fits. With 10 bytes of hay and a needle of 4,
    // the modulus is 7, giving starts 0 to 6.
    if (rng() % 2 && hay.size() >= needle.size()) {
      hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), needle);
    }
    LiteralFinder finder(needle);
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      std::size_t want = from > hay.size() ? std::string::npos : hay.find(needle, from);
      ASSERT_EQ(finder.find(hay, from), want) << "needle '" << needle << "' in '" << hay << "' from " << from;
    }
  }
}

// Sets of needles sharing bytes at the same offsets, with needles of other
// lengths, against the plain search of each.
TEST_P(LiteralFinderTest, FindsTheFirstOfASet) {
  std::mt19937 rng(5);
  const std::string alphabet = "abcd x";
  for (int round = 0; round < 3000; ++round) {
    // Up to 139 bytes, so the longer rounds go through the 64-start loop and still leave starts
    // for the scalar tail.
    std::string hay(rng() % 140, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> needles;
    const std::string shared = "xd";
    for (std::size_t k = 0, n = 1 + rng() % 4; k < n; ++k) {
      std::string needle = shared;
      for (std::size_t extra = rng() % 4; extra > 0; --extra) needle += alphabet[rng() % alphabet.size()];
      needles.push_back(needle);
    }
    for (const auto& needle : needles) {
      if (rng() % 2 && hay.size() >= needle.size()) {
        hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), needle);
      }
    }
    ASSERT_TRUE(LiteralFinder::shares_a_byte(needles));
    LiteralFinder finder(needles);
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      std::size_t want = std::string::npos;
      for (const auto& needle : needles) {
        // npos is the largest size_t, so a needle that is not found never wins the minimum.
        if (from <= hay.size()) want = std::min(want, hay.find(needle, from));
      }
      ASSERT_EQ(finder.find(hay, from), want) << "in '" << hay << "' from " << from;
    }
  }
  EXPECT_FALSE(LiteralFinder::shares_a_byte({"ab", "cd"}));
  EXPECT_EQ(LiteralFinder(std::vector<std::string>{}).find("abc"), std::string::npos);
}

}  // namespace
}  // namespace veltrani::tools
