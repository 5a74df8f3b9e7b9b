#include "tools/fs/literal_finder.h"

#include <gtest/gtest.h>

#include <random>

namespace veltrani::tools {
namespace {

// Every needle position against every haystack length around the 16-byte
// blocks, compared with the plain search.
TEST(LiteralFinder, AgreesWithThePlainSearch) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab c\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 6, ' ');
    for (char& c : needle) c = alphabet[rng() % alphabet.size()];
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

}  // namespace
}  // namespace veltrani::tools
