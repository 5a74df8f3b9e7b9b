// HashSlots: an index of positions in a list that the caller owns (internal
// to this module). It keeps each entry's 64-bit hash and position, never a
// copy of the key; the caller says whether the entry at a position is the
// one sought. The map's folds look up every line of a large log, so a look
// up probes one flat array (open addressing, linear probing, at most half
// full) instead of chasing nodes, and only growth allocates.
//
//   auto [position, added] = slots.emplace(hash(id), list.size(),
//                                          [&](std::uint32_t at) { return list[at].id == id; });
//   if (added) list.push_back(...);
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrani::store {

class HashSlots {
 public:
  HashSlots() = default;

  // Room for `expected` entries before the first growth.
  void reserve(std::size_t expected) {
    if (expected * 2 > slots_.size()) rebuild(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
  }

  // The position of the entry with this hash for which `same(position)`
  // holds, and false; else records `position` under `hash` and gives it
  // with true.
  template <typename Same>
  std::pair<std::uint32_t, bool> emplace(std::uint64_t hash, std::uint32_t position, Same&& same) {
    if ((size_ + 1) * 2 > slots_.size()) rebuild(std::max<std::size_t>(slots_.size() * 2, 16));
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        slot = {hash, position};
        ++size_;
        return {position, true};
      }
      if (slot.hash == hash && same(slot.position)) return {slot.position, false};
    }
  }

  // The position of the entry with this hash for which `same(position)`
  // holds, or nullptr.
  template <typename Same>
  const std::uint32_t* find(std::uint64_t hash, Same&& same) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return nullptr;
      if (slot.hash == hash && same(slot.position)) return &slot.position;
    }
  }

  // Brings the slot where a look up of `hash` starts into the cache, for a
  // look up a little later.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

  // The position in that first slot when it holds `hash`, or nullptr: a
  // guess at what a look up will compare, to fetch it ahead.
  const std::uint32_t* guess(std::uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[home(hash)];
    return slot.position != kEmpty && slot.hash == hash ? &slot.position : nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t position = kEmpty;
  };

  // Fibonacci hashing spreads hashes whose low bits are alike.
  std::size_t home(std::uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& slot : old) {
      if (slot.position == kEmpty) continue;
      std::size_t i = home(slot.hash);
      while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// Hashes of texts and of sequences of hashes for HashSlots.
// Ids and keys are short: eight bytes a step, each mixed in by a multiply
// (inline, where the library's hash is a call that works bytewise at the
// ends), and the whole mixed once more so that every bit counts.
inline std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto load = [](const char* p, std::size_t n) {  // n <= 8
    std::uint64_t word = 0;
    if (n == 8) {
      std::memcpy(&word, p, 8);
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      word = lo | (std::uint64_t{hi} << 32);
    } else {
      for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    return word;
  };
  std::uint64_t h = text.size() * kMul;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n > 8; p += 8, n -= 8) {
    h = (h ^ load(p, 8)) * kMul;
    h ^= h >> 32;
  }
  h = (h ^ load(p, n)) * kMul;
  // The finish of MurmurHash3's 64-bit mix.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) {
  seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 12) + (seed >> 4);
  return seed;
}

}  // namespace veltrani::store
