#include "tools/fs/literal_finder.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tools/fs/simd.h"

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

// Two probes of bytes as common as letters still stop often in prose; a
// third one then pays for its compare.
constexpr int kCommonRank = 30;

// The offsets, below `shortest`, where every needle has the same byte.
std::vector<std::size_t> shared_offsets(const std::vector<std::string>& needles, std::size_t shortest) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < shortest; ++i) {
    if (std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return n[i] == needles[0][i]; })) {
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace

std::size_t shortest_of(const std::vector<std::string>& texts) {
  std::size_t shortest = texts.empty() ? 0 : texts[0].size();
  for (const auto& t : texts) shortest = std::min(shortest, t.size());
  return shortest;
}

bool LiteralFinder::shares_a_byte(const std::vector<std::string>& needles) {
  return !needles.empty() && !shared_offsets(needles, shortest_of(needles)).empty();
}

LiteralFinder::LiteralFinder(std::vector<std::string> needles) : needles_(std::move(needles)) {
  shortest_ = shortest_of(needles_);
  if (shortest_ == 0) return;
  std::vector<std::size_t> offsets = shared_offsets(needles_, shortest_);
  auto rank = [&](std::size_t i) { return kRank[static_cast<unsigned char>(needles_[0][i])]; };
  std::stable_sort(offsets.begin(), offsets.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  probe_count_ = std::min<std::size_t>(offsets.size(), 2);
  if (probe_count_ == 2 && offsets.size() > 2 && rank(offsets[1]) >= kCommonRank) probe_count_ = 3;
  std::copy_n(offsets.begin(), probe_count_, probes_);
  // With a single offset shared, it probes twice.
  for (std::size_t k = probe_count_; k < 2; ++k) probes_[k] = probes_[0];
  probe_count_ = std::max<std::size_t>(probe_count_, 2);
}

bool LiteralFinder::holds_needle_at(const char* at, std::size_t room) const {
  for (const auto& n : needles_) {
    if (n.size() <= room && std::memcmp(at, n.data(), n.size()) == 0) return true;
  }
  return false;
}

std::size_t LiteralFinder::find(std::string_view hay, std::size_t from) const {
  if (needles_.empty() || from > hay.size() || hay.size() - from < shortest_) return std::string_view::npos;
  if (shortest_ == 0) return from;
  const char* p = hay.data() + from;
  const std::size_t room = hay.size() - from;
  const std::size_t starts = room - shortest_ + 1;  // candidate starts: [0, starts)
  std::size_t s = 0;
  std::size_t found = has_avx2() ? find_avx2(p, starts, s) : find_sse2(p, starts, s);
  if (found != std::string_view::npos) return from + found;
  for (; s < starts; ++s) {
    if (p[s + probes_[0]] == needles_[0][probes_[0]] && holds_needle_at(p + s, room - s)) return from + s;
  }
  return std::string_view::npos;
}

// Both scan whole blocks of candidate starts from `s` and leave `s` at the
// first start not scanned. The loads end at p + s + width - 1 + probe, below
// p + s + width + shortest_ - 1 <= the hay's end.
std::size_t LiteralFinder::find_sse2(const char* p, std::size_t starts, std::size_t& s) const {
  const std::size_t room = starts + shortest_ - 1;
  __m128i want[3];
  for (std::size_t k = 0; k < probe_count_; ++k) want[k] = _mm_set1_epi8(needles_[0][probes_[k]]);
  auto probe = [&](std::size_t k) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + probes_[k])), want[k]);
  };
  for (; s + 16 <= starts; s += 16) {
    __m128i hit = _mm_and_si128(probe(0), probe(1));
    if (probe_count_ == 3) hit = _mm_and_si128(hit, probe(2));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const std::size_t at = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (holds_needle_at(p + at, room - at)) return at;
    }
  }
  return std::string_view::npos;
}

namespace {

// The candidate starts of 32 bytes at `at` where every probe sees its byte.
template <std::size_t kProbes>
__attribute__((target("avx2"), always_inline)) inline __m256i probe_avx2(const char* const* q, const __m256i* want,
                                                                        std::size_t at) {
  __m256i hit = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[0] + at)), want[0]);
  for (std::size_t k = 1; k < kProbes; ++k) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[k] + at));
    hit = _mm256_and_si256(hit, _mm256_cmpeq_epi8(bytes, want[k]));
  }
  return hit;
}

// Scans 64 starts a loop, then 32, from `s`; `confirm` says whether a
// candidate start is a match.
template <std::size_t kProbes, typename Confirm>
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* const* q, const __m256i* want, std::size_t starts,
                                                      std::size_t& s_out, Confirm confirm) {
  std::size_t s = s_out;
  auto check = [&](std::size_t at, unsigned mask) {
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (confirm(start)) return start;
    }
    return std::string_view::npos;
  };
  for (; s + 64 <= starts; s += 64) {
    const __m256i a = probe_avx2<kProbes>(q, want, s);
    const __m256i b = probe_avx2<kProbes>(q, want, s + 32);
    if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
    std::size_t found = check(s, static_cast<unsigned>(_mm256_movemask_epi8(a)));
    if (found == std::string_view::npos) found = check(s + 32, static_cast<unsigned>(_mm256_movemask_epi8(b)));
    if (found != std::string_view::npos) {
      s_out = s;
      return found;
    }
  }
  for (; s + 32 <= starts; s += 32) {
    std::size_t found = check(s, static_cast<unsigned>(_mm256_movemask_epi8(probe_avx2<kProbes>(q, want, s))));
    if (found != std::string_view::npos) {
      s_out = s;
      return found;
    }
  }
  s_out = s;
  return std::string_view::npos;
}

}  // namespace

__attribute__((target("avx2"))) std::size_t LiteralFinder::find_avx2(const char* p, std::size_t starts,
                                                                     std::size_t& s) const {
  const std::size_t room = starts + shortest_ - 1;
  const char* q[3];
  __m256i want[3];
  for (std::size_t k = 0; k < probe_count_; ++k) {
    q[k] = p + probes_[k];
    want[k] = _mm256_set1_epi8(needles_[0][probes_[k]]);
  }
  auto confirm = [&](std::size_t at) { return holds_needle_at(p + at, room - at); };
  return probe_count_ == 3 ? scan_avx2<3>(q, want, starts, s, confirm) : scan_avx2<2>(q, want, starts, s, confirm);
}

}  // namespace veltrani::tools
