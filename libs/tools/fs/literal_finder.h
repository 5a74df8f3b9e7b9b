// Fast search for fixed texts (internal to grep). Candidates are found 16
// or 32 bytes at a time by two or three bytes that all the texts share at
// the same offsets, chosen among those rare in ordinary prose, then
// confirmed whole; so a text that starts with a common byte (a space, an
// "e") does not stop at every occurrence of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools {

// The length of the shortest of `texts` (0 for none): what a search for any
// of them can count on.
std::size_t shortest_of(const std::vector<std::string>& texts);

class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle) : LiteralFinder(std::vector<std::string>{std::move(needle)}) {}
  // None of them empty, and all sharing one byte at the same offset at least
  // (shares_a_byte); no needles finds nothing, and an empty one everything.
  explicit LiteralFinder(std::vector<std::string> needles);

  // True when some offset holds the same byte in every one of `needles`.
  static bool shares_a_byte(const std::vector<std::string>& needles);

  // The first position at or after `from` where one of the needles starts,
  // or npos.
  std::size_t find(std::string_view hay, std::size_t from = 0) const;

  const std::vector<std::string>& needles() const { return needles_; }
  bool empty() const { return needles_.empty(); }

 private:
  std::size_t find_sse2(const char* p, std::size_t starts, std::size_t& s) const;
  std::size_t find_avx2(const char* p, std::size_t starts, std::size_t& s) const;
  bool holds_needle_at(const char* at, std::size_t room) const;

  std::vector<std::string> needles_;
  std::size_t shortest_ = 0;
  std::size_t probes_[3] = {0, 0, 0};  // offsets into every needle, rarest first
  std::size_t probe_count_ = 0;
};

}  // namespace veltrani::tools
