#include "tools/fs/line_cursor.h"

#include <emmintrin.h>

#include <cstring>

namespace veltrani::tools {

std::size_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  const __m128i feed = _mm_set1_epi8('\n');
  std::size_t count = 0;
  std::size_t at = 0;
  // Each byte lane counts up to 255 feeds before the lanes are summed.
  while (at + 16 <= size) {
    __m128i lanes = _mm_setzero_si128();
    const std::size_t stop = at + 255 * 16 < size ? at + 255 * 16 : size - 15;
    for (; at < stop; at += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, feed));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; at < size; ++at) count += p[at] == '\n';
  return count;
}

void LineCursor::seek(std::size_t at) {
  if (at < begin_) return;
  if (end_ != npos && at <= end_) return;
  const std::size_t passed = count_line_feeds(text_.substr(begin_, at - begin_));
  if (passed == 0) return;
  index_ += passed;
  const char* feed = static_cast<const char*>(::memrchr(text_.data() + begin_, '\n', at - begin_));
  begin_ = static_cast<std::size_t>(feed - text_.data()) + 1;
  end_ = npos;
}

bool LineCursor::next() {
  const std::size_t e = end();
  if (e == text_.size()) return false;
  begin_ = e + 1;
  ++index_;
  end_ = npos;
  return true;
}

std::size_t LineCursor::end() const {
  if (end_ == npos) {
    const void* feed = std::memchr(text_.data() + begin_, '\n', text_.size() - begin_);
    end_ = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data()) : text_.size();
  }
  return end_;
}

}  // namespace veltrani::tools
