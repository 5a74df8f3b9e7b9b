#include "tools/fs/literal_finder.h"

#include <emmintrin.h>

#include <array>
#include <cstring>

namespace veltrani::tools {
namespace {

// How common a byte is in prose and code, higher for more common: white
// space and lower-case letters by their English frequency, then digits and
// capitals; punctuation and non-ASCII bytes are rare.
std::array<int, 256> make_rank() {
  std::array<int, 256> rank{};
  for (int c = 'A'; c <= 'Z'; ++c) rank[c] = 20;
  for (int c = '0'; c <= '9'; ++c) rank[c] = 25;
  const char* letters = "zqxjkvbpygfwmucldrhsnioate";  // rare to common
  for (int i = 0; letters[i]; ++i) rank[static_cast<unsigned char>(letters[i])] = 30 + i;
  rank[' '] = 60;
  rank['\n'] = 40;
  rank[','] = 24;
  rank['.'] = 24;
  return rank;
}

const std::array<int, 256> kRank = make_rank();

}  // namespace

LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  auto rank = [&](std::size_t i) { return kRank[static_cast<unsigned char>(needle_[i])]; };
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (rank(i) < rank(first_)) first_ = i;
  }
  second_ = first_;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == first_) continue;
    if (second_ == first_ || rank(i) < rank(second_)) second_ = i;
  }
}

std::size_t LiteralFinder::find(std::string_view hay, std::size_t from) const {
  const std::size_t m = needle_.size();
  if (from > hay.size() || hay.size() - from < m) return std::string_view::npos;
  if (m == 0) return from;
  const char* p = hay.data() + from;
  const std::size_t starts = hay.size() - from - m + 1;  // candidate starts: [0, starts)
  const char* n = needle_.data();
  const __m128i b1 = _mm_set1_epi8(n[first_]);
  const __m128i b2 = _mm_set1_epi8(n[second_]);
  std::size_t s = 0;
  // The loads end at p + s + 15 + max(first_, second_) < p + s + 16 + m - 1 <= end.
  for (; s + 16 <= starts; s += 16) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + first_));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + second_));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x1, b1), _mm_cmpeq_epi8(x2, b2))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + s + bit, n, m) == 0) return from + s + bit;
      mask &= mask - 1;
    }
  }
  for (; s < starts; ++s) {
    if (p[s + first_] == n[first_] && std::memcmp(p + s, n, m) == 0) return from + s;
  }
  return std::string_view::npos;
}

}  // namespace veltrani::tools
