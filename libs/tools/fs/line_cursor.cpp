/*
 * Counts line feeds with vector compares and uses those counts to move a cursor forward through a
 * text. A jump counts the feeds between the current line's start and the target, then searches
 * backwards for the last of them. The line's end is searched for on demand and kept until the
 * cursor moves.
 */
#include "tools/fs/line_cursor.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tools/fs/simd.h"

namespace veltrani::tools {

namespace {

// Each byte lane counts up to 255 feeds before the lanes are summed; both
// leave `at` at the first byte of a block shorter than theirs.
std::size_t count_sse2(const char* p, std::size_t size, std::size_t& at) {
  const __m128i feed = _mm_set1_epi8('\n');
  std::size_t count = 0;
  while (at + 16 <= size) {
    __m128i lanes = _mm_setzero_si128();
    // At most 255 blocks, so no byte lane wraps; size - 15 keeps each 16-byte load inside the
    // text.
    const std::size_t stop = std::min(at + 255 * 16, size - 15);
    for (; at < stop; at += 16) {
      // A matching byte compares as -1, so subtracting it adds one to its lane.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), feed));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count;
}

__attribute__((target("avx2"))) std::size_t count_avx2(const char* p, std::size_t size, std::size_t& at) {
  const __m256i feed = _mm256_set1_epi8('\n');
  std::size_t count = 0;
  while (at + 32 <= size) {
    __m256i lanes = _mm256_setzero_si256();
    const std::size_t stop = std::min(at + 255 * 32, size - 31);
    for (; at < stop; at += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(block, feed));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                      _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return count;
}

}  // namespace

std::size_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  std::size_t at = 0;
  std::size_t count = has_avx2() ? count_avx2(p, text.size(), at) : count_sse2(p, text.size(), at);
  for (; at < text.size(); ++at) count += p[at] == '\n';
  return count;
}

void LineCursor::seek(std::size_t at) {
  if (at < begin_) return;
  if (end_ != npos && at <= end_) return;
  const std::size_t passed = count_line_feeds(text_.substr(begin_, at - begin_));
  if (passed == 0) return;
  index_ += passed;
  // Cannot be null, since at least one feed was counted in this range.
  const char* feed = static_cast<const char*>(::memrchr(text_.data() + begin_, '\n', at - begin_));
  begin_ = static_cast<std::size_t>(feed - text_.data()) + 1;
  end_ = npos;
}

bool LineCursor::next() {
  const std::size_t e = end();
  // Only the last line ends at the text's size; after a final feed, one empty line still follows.
  if (e == text_.size()) return false;
  begin_ = e + 1;
  ++index_;
  end_ = npos;
  return true;
}

std::size_t LineCursor::end() const {
  // Fills the cache even though the method is const, so threads must not share a cursor without
  // locking.
  if (end_ == npos) {
    const void* feed = std::memchr(text_.data() + begin_, '\n', text_.size() - begin_);
    end_ = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data()) : text_.size();
  }
  return end_;
}

}  // namespace veltrani::tools
