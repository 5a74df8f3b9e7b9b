// The bytes a JSON string cannot hold as they are: '"', '\\' and the control
// characters below U+0020. Finding the next of them is most of the work of
// writing a text (json_writer.h) and of reading one without escapes, so the
// search is inline, sixteen bytes at a time where the target has SSE2.
#pragma once

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrani::core {

constexpr bool is_json_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The position of the first such byte in `s` at or after `from`, or s.size().
inline std::size_t find_json_special(std::string_view s, std::size_t from = 0) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(v, 0x1F) == v exactly for the bytes at or below 0x1F (unsigned).
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(std::countr_zero(bits));
    }
    p += 16;
  }
#endif
  while (p < end && !is_json_special(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - begin);
}

// Whether a member's key is `known`. The readers that match keys against a
// record's few known keys do it for every member of every line: keys are
// short, and a byte loop that tests the length and first byte first beats
// a call to memcmp.
inline bool same_json_key(std::string_view key, std::string_view known) {
  if (key.size() != known.size() || (!key.empty() && key[0] != known[0])) return false;
  for (std::size_t i = 1; i < key.size(); ++i)
    if (key[i] != known[i]) return false;
  return true;
}

}  // namespace veltrani::core
