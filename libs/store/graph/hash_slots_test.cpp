#include "store/graph/hash_slots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace veltrani::store {
namespace {

// Entries are told apart by the caller's test alone: with every hash alike
// (or only a few hashes), each still finds its own position, through growth.
TEST(HashSlots, EqualHashesStillFindTheirOwnEntries) {
  for (const std::uint64_t spread : {1ull, 3ull, 1ull << 40}) {
    std::vector<std::string> list;
    HashSlots slots;
    auto hash = [&](const std::string& s) { return std::hash<std::string>{}(s) % spread; };
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(i);
        const auto [at, added] = slots.emplace(hash(key), static_cast<std::uint32_t>(list.size()),
                                               [&](std::uint32_t p) { return list[p] == key; });
        EXPECT_EQ(added, round == 0) << key << " spread " << spread;
        if (added) list.push_back(key);
        ASSERT_LT(at, list.size());
        EXPECT_EQ(list[at], key);
      }
    }
    EXPECT_EQ(slots.size(), 300u);
    for (int i = 0; i < 310; ++i) {
      const std::string key = "k" + std::to_string(i);
      const std::uint32_t* at = slots.find(hash(key), [&](std::uint32_t p) { return list[p] == key; });
      if (i < 300) {
        ASSERT_NE(at, nullptr) << key << " spread " << spread;
        EXPECT_EQ(list[*at], key);
      } else {
        EXPECT_EQ(at, nullptr) << key << " was never added";
      }
    }
  }
  EXPECT_EQ(HashSlots().find(0, [](std::uint32_t) { return true; }), nullptr) << "an empty index finds nothing";
}

// A guess names only an entry filed under the very hash, and never reads
// outside the slots, empty or not.
TEST(HashSlots, GuessesNameAnEntryOfTheSameHashOrNothing) {
  HashSlots slots;
  EXPECT_EQ(slots.guess(7), nullptr);
  slots.prefetch(7);
  for (std::uint32_t i = 0; i < 100; ++i) slots.emplace(i * 0x9E3779B97F4A7C15ull, i, [](std::uint32_t) { return false; });
  int named = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    slots.prefetch(i * 0x9E3779B97F4A7C15ull);
    if (const std::uint32_t* at = slots.guess(i * 0x9E3779B97F4A7C15ull)) {
      EXPECT_EQ(*at, i);
      ++named;
    }
  }
  EXPECT_GT(named, 50) << "most entries sit in their first slot";
}

// Every byte of a text counts, whatever its length and place (the last
// bytes are read in overlapping words), and so does the length.
TEST(HashSlots, TextHashesTellApartTextsOneByteApart) {
  std::set<std::uint64_t> seen;
  std::size_t texts = 0;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'a');
    EXPECT_EQ(text_hash(base), text_hash(std::string(length, 'a')));
    seen.insert(text_hash(base));
    ++texts;
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      seen.insert(text_hash(changed));
      ++texts;
    }
  }
  EXPECT_EQ(seen.size(), texts);
  EXPECT_NE(text_hash(std::string_view("\0", 1)), text_hash(""));
}

}  // namespace
}  // namespace veltrani::store
